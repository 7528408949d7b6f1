"""What the checks of several service processes behind nginx share
(two_instances_checks.py, three_instances_checks.py): failure bookkeeping,
one HTTP call per connection, the sign-in call, psql and nginx's access log.
"""
import http.client
import json
import os
import subprocess
import sys
import urllib.parse

API = "/admin-api"
# Every failed check, in order; a run fails when any is here at its end.
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr)
    return condition


def require(condition, what):
    if not check(condition, what):
        raise SystemExit(1)


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def envelope(self):
        try:
            return json.loads(self.body)
        except ValueError:
            return {"code": None, "msg": f"not JSON (HTTP {self.status}): {self.body[:200]!r}"}

    def cookie(self, name):
        for key, value in self.headers:
            if key.lower() == "set-cookie" and value.startswith(name + "="):
                return value.split(";", 1)[0][len(name) + 1:], value
        return None, None


def call(base, method, path, body=None, headers=None, timeout=60):
    url = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return Answer(response.status, response.getheaders(), response.read())
    finally:
        conn.close()


def login_answer(base, password):
    """The answer to signing in as admin with this password, whatever it is."""
    body = json.dumps({"username": "admin", "password": password})
    return call(base, "POST", API + "/system/auth/login", body, {"Content-Type": "application/json"})


def psql(database_url, sql):
    out = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", database_url, "-c", sql],
                         check=True, capture_output=True, text=True)
    return out.stdout.split()


def access_log_since(path, offset):
    """The fields of each access log line written after byte offset."""
    with open(path, "rb") as f:
        f.seek(offset)
        return [line.decode(errors="replace").split() for line in f.read().splitlines()]


def log_size(path):
    return os.path.getsize(path) if os.path.exists(path) else 0
