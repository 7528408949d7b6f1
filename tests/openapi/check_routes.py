#!/usr/bin/env python3
"""docs/openapi.json is what the service writes for itself.

The document is generated from the route table and its declarations
(`tarnwick-api --openapi`); the checked-in copy must be exactly that output,
and every API operation must have a tag and an operationId of its own.

usage: check_routes.py SERVICE_BINARY SOURCE_DIR
"""

import difflib
import json
import subprocess
import sys
from pathlib import Path

from openapi_doc import API_PREFIX, document_path, report

REGENERATE = "build-test/tarnwick-api --openapi > docs/openapi.json"


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    binary, source_dir = sys.argv[1], Path(sys.argv[2])
    generated = subprocess.run([binary, "--openapi"], check=True, capture_output=True, text=True).stdout
    checked_in = document_path(source_dir).read_text(encoding="utf-8")
    if generated != checked_in:
        diff = difflib.unified_diff(checked_in.splitlines(), generated.splitlines(), "docs/openapi.json",
                                    "tarnwick-api --openapi", lineterm="", n=1)
        print("openapi_routes: docs/openapi.json is not the generated document; regenerate it with\n"
              f"  {REGENERATE}\n", file=sys.stderr)
        print("\n".join(list(diff)[:40]), file=sys.stderr)
        return 1

    doc = json.loads(generated)
    problems = []
    seen = {}
    count = 0
    for path, item in doc["paths"].items():
        for method, operation in item.items():
            name = f"{method.upper()} {path}"
            operation_id = operation.get("operationId")
            if operation_id in seen:
                problems.append(f"{name}: operationId {operation_id!r} is also that of {seen[operation_id]}")
            seen[operation_id] = name
            if not operation.get("tags"):
                problems.append(f"{name}: has no tag")
            if path.startswith(API_PREFIX + "/") and method != "options":
                count += 1
    if report("openapi_routes: the generated document is not well formed:", problems):
        return 1
    print(f"openapi_routes: docs/openapi.json is current ({count} API routes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
