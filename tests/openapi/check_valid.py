#!/usr/bin/env python3
"""docs/openapi.json is a valid OpenAPI 3.1 document.

The OpenAPI validator from npm (installed by scripts/install-node-tools; the
check is skipped, exit 77, until it is) checks
the document's structure and references; it does not check the schemas inside
it against JSON Schema, so every schema is also checked against the Draft
2020-12 meta-schema here.

usage: check_valid.py SOURCE_DIR
"""

import shutil
import subprocess
import sys
from pathlib import Path

from jsonschema import Draft202012Validator
from jsonschema.exceptions import SchemaError

from openapi_doc import document_path, load_document, pointer_token, report

SKIPPED = 77


def schemas_of(doc):
    """(JSON pointer, schema) of every schema object the document holds."""
    found = []

    def walk(node, pointer):
        if isinstance(node, dict):
            for key, value in node.items():
                here = f"{pointer}/{pointer_token(key)}"
                if key == "schema" and isinstance(value, (dict, bool)):
                    found.append((here, value))
                else:
                    walk(value, here)
        elif isinstance(node, list):
            for index, value in enumerate(node):
                walk(value, f"{pointer}/{index}")

    walk(doc.get("paths", {}), "#/paths")
    components = doc.get("components", {})
    for section in ("responses", "parameters", "requestBodies", "headers"):
        walk(components.get(section, {}), f"#/components/{section}")
    for name, schema in components.get("schemas", {}).items():
        found.append((f"#/components/schemas/{pointer_token(name)}", schema))
    return found


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    source_dir = Path(sys.argv[1]).resolve()
    document = document_path(source_dir)

    validator = source_dir / ".tools" / "node_modules" / "@apidevtools" / "swagger-parser"
    if shutil.which("node") is None or not validator.is_dir():
        print("openapi_valid: skipped: the OpenAPI validator is not installed; run scripts/install-node-tools")
        return SKIPPED
    node = subprocess.run(
        ["node", str(source_dir / "tests" / "openapi" / "validate.cjs"), str(source_dir / ".tools"), str(document)],
        check=False,
    )
    if node.returncode != 0:
        print("openapi_valid: the OpenAPI validator rejected docs/openapi.json", file=sys.stderr)
        return 1

    doc = load_document(source_dir)
    if doc.get("openapi", "").split(".")[:2] != ["3", "1"]:
        print(f"openapi_valid: openapi is {doc.get('openapi')!r}, expected 3.1.x", file=sys.stderr)
        return 1
    problems = []
    schemas = schemas_of(doc)
    for pointer, schema in schemas:
        try:
            Draft202012Validator.check_schema(schema)
        except SchemaError as error:
            problems.append(f"{pointer}: {error.message}")
    if report("openapi_valid: schemas that are not valid JSON Schema (Draft 2020-12):", problems):
        return 1
    print(f"openapi_valid: {len(schemas)} schemas are valid JSON Schema")
    return 0


if __name__ == "__main__":
    sys.exit(main())
