#!/usr/bin/env python3
"""Every series an alert rule selects exists in the service's /metrics.

    alert_rules_metrics.py RULES.yml METRICS.txt

METRICS.txt is a scrape of the ops listener taken after requests that give
every labelled family its samples. Each selector of a rule must name a
metric the service exports (or one that Prometheus or the blackbox exporter
makes, listed below), filter only on labels that metric carries, and compare
with values its samples really hold: a rule on a misspelt metric, label or
route never fires, and nothing else would notice.
"""
import re
import sys

import yaml

# Series made by the scraper, not by the service.
EXTERNAL = {
    "up": "Prometheus, for every scrape target",
    "probe_success": "the blackbox exporter, probing /readyz",
}
# Labels Prometheus adds to every scraped series.
TARGET_LABELS = {"job", "instance"}

STRING = r'"(?:[^"\\]|\\.)*"'
SELECTOR = re.compile(r"([A-Za-z_:][A-Za-z0-9_:]*)\s*\{((?:[^}\"]|" + STRING + r")*)\}")
MATCHER = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*(=~|!~|!=|=)\s*(" + STRING + r")")
SAMPLE = re.compile(r"^([A-Za-z_:][A-Za-z0-9_:]*)(?:\{(.*)\})?\s+\S+$")
LABEL = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)=(" + STRING + r")")


def unquote(text):
    return yaml.safe_load(text)  # a double-quoted PromQL string reads as YAML's


def exported_samples(path):
    samples = {}
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        if not match:
            sys.exit(f"unreadable sample line in {path}: {line!r}")
        labels = {name: unquote(value) for name, value in LABEL.findall(match.group(2) or "")}
        samples.setdefault(match.group(1), []).append(labels)
    return samples


def problems(rules_path, metrics_path):
    samples = exported_samples(metrics_path)
    found = []
    rules = [rule for group in yaml.safe_load(open(rules_path))["groups"] for rule in group["rules"]]
    for rule in rules:
        name = rule.get("alert") or rule.get("record")
        expr = rule["expr"]
        selectors = SELECTOR.findall(expr)
        if not selectors:
            found.append(f"{name}: no selector with braces in {expr!r}")
        # A bare metric name would escape the checks below.
        bare = set(re.findall(r"\btarnwick_[a-z0-9_]+\b", re.sub(STRING, '""', expr)))
        bare -= {metric for metric, _ in selectors}
        for metric in sorted(bare):
            found.append(f"{name}: {metric} is used without a {{job=...}} selector")
        for metric, matchers in selectors:
            if metric in EXTERNAL:
                continue
            if metric not in samples:
                found.append(f"{name}: the service exports no {metric}")
                continue
            for label, op, quoted in MATCHER.findall(matchers):
                if label in TARGET_LABELS:
                    continue
                values = [s[label] for s in samples[metric] if label in s]
                if not values:
                    found.append(f"{name}: {metric} has no label {label}")
                    continue
                value = unquote(quoted)
                if op in ("=~", "!~"):
                    hit = any(re.fullmatch(value, v) for v in values)
                else:
                    hit = value in values
                if not hit:
                    found.append(f"{name}: no sample of {metric} has {label} {op} {value!r} "
                                 f"(seen: {', '.join(sorted(set(values)))})")
    return found, len(rules)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    found, count = problems(sys.argv[1], sys.argv[2])
    for problem in found:
        print(problem, file=sys.stderr)
    if found:
        sys.exit(1)
    print(f"alert_rules_metrics: the {count} rules select only series the service exports")


if __name__ == "__main__":
    main()
