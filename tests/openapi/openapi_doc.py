"""What the checks of docs/openapi.json share: the document, JSON pointers
into it and the report of what does not match."""

import json
import sys
from pathlib import Path

API_PREFIX = "/admin-api"


def document_path(source_dir):
    return Path(source_dir) / "docs" / "openapi.json"


def load_document(source_dir):
    return json.loads(document_path(source_dir).read_text(encoding="utf-8"))


def pointer_token(text):
    """`text` as one reference token of a JSON pointer."""
    return str(text).replace("~", "~0").replace("/", "~1")


def report(heading, problems):
    """Prints the problems under `heading` to standard error: 1 when there
    are any, else 0 (the exit status)."""
    if not problems:
        return 0
    print(heading, file=sys.stderr)
    for problem in problems:
        print("  " + problem, file=sys.stderr)
    return 1
