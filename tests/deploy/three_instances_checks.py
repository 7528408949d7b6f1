#!/usr/bin/env python3
"""Checks that three service processes behind nginx answer as one (run by
three_instances.sh): the wrong passwords of one client, spread over the
processes by nginx, block that client's next attempt on every process; and
a screen created through one process shows in the next screen search's total
on the others at once, though each caches totals for 60 s.
"""
import argparse
import http.client
import json
import subprocess
import sys
import time
import urllib.parse

API = "/admin-api"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr)
    return condition


def require(condition, what):
    if not check(condition, what):
        raise SystemExit(1)


def call(base, method, path, body=None, headers=None, timeout=60):
    url = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        raw = response.read()
        try:
            envelope = json.loads(raw)
        except ValueError:
            envelope = {"code": None, "msg": f"not JSON: {raw[:200]!r}"}
        return response.status, envelope
    finally:
        conn.close()


def login(base, password):
    body = json.dumps({"username": "admin", "password": password})
    return call(base, "POST", API + "/system/auth/login", body, {"Content-Type": "application/json"})


def psql(database_url, sql):
    subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", database_url, "-c", sql],
                   check=True, capture_output=True, text=True)


def access_log_lines(path):
    with open(path, "rb") as f:
        return [line.decode(errors="replace").split() for line in f.read().splitlines()]


# Kept-alive connections, one per address: a client that asks again at once
# gives the news of a write the least time to arrive.
kept = {}


def search_total(base):
    url = urllib.parse.urlsplit(base)
    conn = kept.get(base)
    if conn is None:
        conn = kept[base] = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
    conn.request("GET", API + "/admin/screen/page?pageNo=1&pageSize=5")
    response = conn.getresponse()
    status, raw = response.status, response.read()
    try:
        env = json.loads(raw)
    except ValueError:
        env = {"code": None, "msg": f"not JSON: {raw[:200]!r}"}
    require(status == 200 and env.get("code") == 0, f"screen search via {base}: {env}")
    return env["data"]["total"]


def check_screen_totals(args, token):
    """Every process has the total cached; a screen created through one shows
    in the next total of each of the others."""
    psql(args.database_url,
         "INSERT INTO zem_app (id,name,status,external_app_id,platform,user_id,create_time,update_time,creator,"
         "updater,deleted) VALUES (9100,'agree',1,'ext-9100','ios',1,NOW(),NOW(),'1','1',0);"
         "INSERT INTO zem_app_info (id,app_name,platform,external_app_id,external_version_id,app_id,create_time,"
         "update_time,creator,updater,deleted) VALUES (9101,'agree','ios','ext','ver',9100,NOW(),NOW(),'1','1',0);"
         "INSERT INTO zem_app_section (id,name,actions,orders,app_info_id,create_time,update_time,creator,updater,"
         "deleted) VALUES (9102,'Agree','[]',0,9101,NOW(),NOW(),'1','1',0)")
    names = sorted(args.instances)
    figures = []
    for round_number, writer in enumerate(names * 2):
        before = {name: search_total(args.instances[name]) for name in names}
        # Asked twice: the second answer is the cached one.
        for name in names:
            check(search_total(args.instances[name]) == before[name], f"{name}'s total moved without a write")
        require(len(set(before.values())) == 1, f"the processes disagree before a write: {before}")
        body = json.dumps({"appSectionId": 9102, "pageUrl": "p", "screenId": f"agree-{round_number}",
                           "screenElements": None, "screenPatterns": ["A"]})
        status, env = call(args.instances[writer], "POST", API + "/admin/screen/create", body,
                           {"Content-Type": "application/json", "Authorization": f"Bearer {token}"})
        require(status == 200 and env.get("code") == 0, f"screen create via {writer}: {env}")
        answered = time.monotonic()
        for name in names:
            if name == writer:
                continue
            total = search_total(args.instances[name])
            figures.append((time.monotonic() - answered) * 1000)
            check(total == before[name] + 1,
                  f"round {round_number}: a screen created through {writer} is missing from {name}'s next "
                  f"total ({total}, was {before[name]})")
        check(search_total(args.instances[writer]) == before[writer] + 1, f"{writer}'s own total is stale")
    via_proxy = search_total(args.proxy)
    check(via_proxy == search_total(args.instances[names[0]]), "the total through nginx differs")
    print(f"three_instances: a write showed in the other processes' next totals, asked "
          f"{min(figures):.1f}-{max(figures):.1f} ms after the write was answered "
          f"({len(figures)} searches, all fresh: {not failures})")


def check_login_limit(args):
    """Five wrong passwords from one client through nginx, which spreads
    them over the processes; each waits out the short block the one before
    earned. The sixth attempt, through nginx or straight to any process, is
    refused with the long block."""
    log_start = len(access_log_lines(args.access_log))
    for n in range(1, 6):
        status, env = login(args.proxy, "wrong-" + str(n))
        require(status == 200 and env.get("code") == 400, f"wrong password {n} through nginx: {env}")
        # The 2nd, 3rd and 4th failure block the client for 1, 2 and 4 s on
        # every process.
        if 2 <= n <= 4:
            time.sleep((1 << (n - 2)) + 0.3)
        elif n == 1:
            time.sleep(0.2)
    lines = access_log_lines(args.access_log)[log_start:]
    upstreams = [fields[3] for fields in lines if len(fields) >= 4 and fields[1].endswith("/system/auth/login")]
    print(f"three_instances: the five wrong passwords were answered by {upstreams}")
    check(len(set(upstreams)) >= 2, f"nginx sent every wrong password to one process: {upstreams}")
    for name, base in [("nginx", args.proxy)] + sorted(args.instances.items()):
        status, env = login(base, args.password)
        check(status == 200 and env.get("code") == 429 and "秒后重试" in env.get("msg", ""),
              f"the sixth attempt (right password) via {name} was not refused: {env}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proxy", required=True)
    parser.add_argument("--instance", action="append", required=True, help="NAME=URL")
    parser.add_argument("--password", required=True)
    parser.add_argument("--database-url", required=True)
    parser.add_argument("--access-log", required=True)
    args = parser.parse_args()
    args.instances = dict(item.split("=", 1) for item in args.instance)

    status, env = login(args.proxy, args.password)
    require(status == 200 and env.get("code") == 0, f"login through nginx: {env}")
    token = env["data"]["accessToken"]
    check_screen_totals(args, token)
    # Last: it blocks the test's only client address for 15 minutes.
    check_login_limit(args)
    if failures:
        print(f"three_instances: {len(failures)} check(s) failed", file=sys.stderr)
        raise SystemExit(1)
    print("three_instances: all checks passed")


if __name__ == "__main__":
    main()
