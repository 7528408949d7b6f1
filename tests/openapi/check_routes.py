#!/usr/bin/env python3
"""The API description and the route table name the same routes.

Every route of the route table must be in docs/openapi.json under the API
prefix with its method, its handler as operationId and a request body of the
kind the table reads; the document must have no API operation the table lacks.

usage: check_routes.py SOURCE_DIR
"""

import json
import re
import sys
from pathlib import Path

API_PREFIX = "/admin-api"
# The route table may live in either place; every file that has one is read.
TABLE_FILES = ("src/host/routes.cpp", "src/api/routes.cpp")
OPERATION_KEYS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
# {verb::post, "/system/auth/login", BodyKind::json, &auth::login}
ROUTE_LINE = re.compile(
    r"\{\s*(?:\w+::)*verb::(\w+)\s*,\s*\"(/[^\"]*)\"\s*"
    r"(?:,\s*(?:\w+::)*BodyKind::(\w+)\s*)?"
    r"(?:,\s*&?\s*((?:\w+::)*\w+)\s*)?"
    r"[,}]"
)
BODY_MEDIA = {"none": None, "json": "application/json", "multipart": "multipart/form-data"}


def read_table(source_dir):
    routes = {}
    found_file = False
    for name in TABLE_FILES:
        path = source_dir / name
        if not path.is_file():
            continue
        found_file = True
        text = re.sub(r"//[^\n]*", "", path.read_text(encoding="utf-8"))
        for verb, route_path, body_kind, handler in ROUTE_LINE.findall(text):
            method = verb.rstrip("_").lower()
            key = (method, API_PREFIX + route_path)
            if key in routes:
                raise SystemExit(f"{name}: route {method.upper()} {route_path} appears twice")
            routes[key] = {"body": body_kind or None, "handler": handler.split("::")[-1] if handler else None}
    if not found_file:
        raise SystemExit(f"no route table found (looked for {', '.join(TABLE_FILES)})")
    if not routes:
        raise SystemExit("no route found in the route table: has its line format changed?")
    return routes


def documented_operations(doc):
    operations = {}
    for path, item in doc.get("paths", {}).items():
        if path != API_PREFIX and not path.startswith(API_PREFIX + "/"):
            continue
        for method in OPERATION_KEYS:
            if method in item:
                operations[(method, path)] = item[method]
    return operations


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    source_dir = Path(sys.argv[1])
    doc = json.loads((source_dir / "docs" / "openapi.json").read_text(encoding="utf-8"))
    table = read_table(source_dir)
    documented = documented_operations(doc)
    problems = []

    for (method, path), route in sorted(table.items()):
        name = f"{method.upper()} {path}"
        operation = documented.get((method, path))
        if operation is None:
            others = sorted(m.upper() for m, p in documented if p == path)
            hint = f" (documented with {', '.join(others)})" if others else ""
            problems.append(f"{name}: in the route table but not in docs/openapi.json{hint}")
            continue
        if route["handler"] and operation.get("operationId") != route["handler"]:
            problems.append(f"{name}: operationId is {operation.get('operationId')!r}, the handler is {route['handler']!r}")
        if route["body"]:
            if route["body"] not in BODY_MEDIA:
                problems.append(f"{name}: unknown body kind {route['body']!r} in the route table")
            else:
                expected = BODY_MEDIA[route["body"]]
                content = operation.get("requestBody", {}).get("content", {})
                media = sorted(content)
                if expected is None and media:
                    problems.append(f"{name}: reads no body, but a request body of {', '.join(media)} is documented")
                if expected is not None and media != [expected]:
                    problems.append(f"{name}: reads a {expected} body, documented: {', '.join(media) or 'none'}")
        if not operation.get("tags"):
            problems.append(f"{name}: has no tag")

    for method, path in sorted(set(documented) - set(table)):
        problems.append(f"{method.upper()} {path}: documented but not in the route table")

    if problems:
        print("docs/openapi.json does not match the route table:", file=sys.stderr)
        for problem in problems:
            print("  " + problem, file=sys.stderr)
        return 1
    print(f"openapi_routes: {len(table)} routes match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
