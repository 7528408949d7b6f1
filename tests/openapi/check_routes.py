#!/usr/bin/env python3
"""The API description and the route table name the same routes.

Every route of the route table must be in docs/openapi.json under the API
prefix with its method, its handler as operationId and a request body of the
kind its handler reads (by the handler's input type); the document must have
no API operation the table lacks.

usage: check_routes.py SOURCE_DIR
"""

import re
import sys
from pathlib import Path

from openapi_doc import API_PREFIX, load_document, report

TABLE_FILE = "src/route_table.cpp"
OPERATION_KEYS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
# route<&auth::login>(verb::post, "/system/auth/login", sessions)
ROUTE_ROW = re.compile(r"route<&((?:\w+::)*\w+)>\(\s*verb::(\w+)\s*,\s*\"(/[^\"]*)\"")
BODY_MEDIA = {"none": None, "json": "application/json", "multipart": "multipart/form-data"}
# The input parameter of a handler decides what body it reads.
INPUT_BODY = (("json::Document", "json"), ("LoginReq", "json"), ("MultipartBody", "multipart"))


def handler_declarations(source_dir):
    """Handler name -> its parameter list, from the feature headers."""
    declarations = {}
    for header in (source_dir / "src").glob("*/*.hpp"):
        text = re.sub(r"//[^\n]*", "", header.read_text(encoding="utf-8"))
        for name, parameters in re.findall(r"\b(\w+)\(([^()]*(?:Context|ctx)[^()]*)\);", text):
            declarations[name] = parameters
    return declarations


def body_of(parameters):
    for type_name, body in INPUT_BODY:
        if type_name in parameters:
            return body
    return "none"


def read_table(source_dir):
    path = source_dir / TABLE_FILE
    if not path.is_file():
        raise SystemExit(f"no route table found at {TABLE_FILE}")
    declarations = handler_declarations(source_dir)
    routes = {}
    text = re.sub(r"//[^\n]*", "", path.read_text(encoding="utf-8"))
    for handler, verb, route_path in ROUTE_ROW.findall(text):
        method = verb.rstrip("_").lower()
        key = (method, API_PREFIX + route_path)
        if key in routes:
            raise SystemExit(f"{TABLE_FILE}: route {method.upper()} {route_path} appears twice")
        name = handler.split("::")[-1]
        if name not in declarations:
            raise SystemExit(f"{TABLE_FILE}: the declaration of handler {handler} was not found in src/*/*.hpp")
        routes[key] = {"body": body_of(declarations[name]), "handler": name}
    if not routes:
        raise SystemExit("no route found in the route table: has its row format changed?")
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
    doc = load_document(source_dir)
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

    if report("docs/openapi.json does not match the route table:", problems):
        return 1
    print(f"openapi_routes: {len(table)} routes match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
