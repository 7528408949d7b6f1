#!/usr/bin/env python3
"""Real answers of every API route validate against docs/openapi.json.

Starts the service binary on a fresh database (created on TEST_PG_URL_BASE from
sql/schema.sql, sql/indexes.sql and sql/seed-dev.sql, dropped at the end), drives every route of
the document over HTTP through a success and at least one failure, and checks
each answer against the document: its status must be documented for the
route, its body must validate against that response's schema (JSON Schema
Draft 2020-12), and a failure envelope's code and msg must be one of the
route's `x-failures` pairs. Every answer must carry, and the document
declare, the request id and CORS headers (the file service's answers also
its own); OPTIONS is checked on every API path, and a path without a route
and a method a path lacks against `x-answers-without-route`. Exits non-zero with a message naming the route on
any mismatch, and 77 (skipped) when TEST_PG_URL_BASE is not set.

usage: check_answers.py SERVICE_BINARY SOURCE_DIR
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path
from urllib.parse import urlencode

from jsonschema import Draft202012Validator

from openapi_doc import API_PREFIX, load_document, pointer_token, report

ADMIN_PASSWORD = "openapi-answers-password-0123456789"
SKIPPED = 77
# Headers every answer carries, and every answer of the file service.
ANSWER_HEADERS = ("X-Request-Id", "Vary", "Access-Control-Allow-Credentials")
FILE_HEADERS = ("X-Content-Type-Options", "Content-Security-Policy")
LOGIN_BLOCK = re.compile(r"^登录尝试过多，请在 [1-9][0-9]* 秒后重试$")


class Mismatch(Exception):
    pass


# ---------------------------------------------------------------------------
# Database
# ---------------------------------------------------------------------------
def database_url(base, name):
    query = ""
    if "?" in base:
        base, query = base.split("?", 1)
        query = "?" + query
    return base.rstrip("/") + "/" + name + query


class Database:
    def __init__(self, base, source_dir):
        self.base = base
        self.name = f"openapi_answers_{os.getpid()}"
        self.url = database_url(base, self.name)
        pg_bin = os.environ.get("TEST_PG_BIN", "")
        self.psql = os.path.join(pg_bin, "psql") if pg_bin and os.path.exists(os.path.join(pg_bin, "psql")) else "psql"
        self.source_dir = source_dir

    def create(self):
        admin = database_url(self.base, "postgres")
        self._run(admin, ["-c", f'DROP DATABASE IF EXISTS "{self.name}" WITH (FORCE)'])
        self._run(admin, ["-c", f'CREATE DATABASE "{self.name}"'])
        for script in ("schema.sql", "indexes.sql", "seed-dev.sql"):
            self._run(self.url, ["-f", str(self.source_dir / "sql" / script)])

    def _run(self, url, args):
        result = subprocess.run([self.psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, *args],
                                capture_output=True, text=True, check=False)
        if result.returncode != 0:
            raise Mismatch(f"psql {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def sql(self, statement):
        self._run(self.url, ["-c", statement])

    def drop(self):
        try:
            self._run(database_url(self.base, "postgres"), ["-c", f'DROP DATABASE IF EXISTS "{self.name}" WITH (FORCE)'])
        except Mismatch as error:
            print(f"openapi_answers: could not drop {self.name}: {error}", file=sys.stderr)


# ---------------------------------------------------------------------------
# Service
# ---------------------------------------------------------------------------
def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Service:
    def __init__(self, binary, database_url_, work_dir):
        self.port = free_port()
        self.storage = work_dir / "files"
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DATABASE_URL": database_url_,
            "ADMIN_PASSWORD": ADMIN_PASSWORD,
            "PORT": str(self.port),
            "BIND_ADDR": "127.0.0.1",
            "FILE_STORAGE_DIR": str(self.storage),
            "FILE_PUBLIC_BASE_URL": f"http://127.0.0.1:{self.port}/files",
            "AUTH_COOKIE_SECURE": "false",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.stdout_path = work_dir / "service.out"
        self.stderr_path = work_dir / "service.err"
        # The working directory is empty, so no stray .env file is read.
        try:
            with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
                self.process = subprocess.Popen([binary], cwd=work_dir, env=env, stdout=out, stderr=err)
        except OSError as error:
            raise Mismatch(f"cannot start the service {binary}: {error}") from error
        deadline = time.monotonic() + 60
        while True:
            if self.process.poll() is not None:
                raise Mismatch(f"the service exited with status {self.process.returncode} while starting:\n{self.errors()}")
            try:
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                connection.request("GET", "/health")
                if connection.getresponse().status == 200:
                    connection.close()
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise Mismatch(f"the service did not answer /health within 60 s:\n{self.errors()}")
            time.sleep(0.1)

    def errors(self):
        text = self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""
        return text[-4000:]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                return "the service did not stop within 60 s of SIGINT"
        if self.process.returncode != 0:
            return f"the service exited with status {self.process.returncode}:\n{self.errors()}"
        return None


# ---------------------------------------------------------------------------
# The document
# ---------------------------------------------------------------------------
class Document:
    def __init__(self, source_dir):
        self.doc = load_document(source_dir)
        self.validators = {}
        # Every observed outcome per operation: "success" / "failure".
        self.seen = {}

    def operation(self, method, path):
        item = self.doc["paths"].get(path)
        if item is None or method not in item:
            raise Mismatch(f"{method.upper()} {path}: not in docs/openapi.json")
        return item[method]

    def response(self, method, path, status):
        """The documented response for a status and the JSON pointer to it."""
        responses = self.operation(method, path)["responses"]
        key = str(status) if str(status) in responses else "default"
        if key not in responses:
            return None, None
        pointer = f"#/paths/{pointer_token(path)}/{method}/responses/{key}"
        response = responses[key]
        if "$ref" in response:
            pointer = response["$ref"]
            name = pointer.rsplit("/", 1)[-1]
            response = self.doc["components"]["responses"][name]
        return response, pointer

    def validator(self, pointer):
        if pointer not in self.validators:
            # The whole document is the root schema, so "#/components/..." refs
            # inside the referenced schema resolve against it.
            root = dict(self.doc)
            root["$ref"] = pointer
            self.validators[pointer] = Draft202012Validator(root)
        return self.validators[pointer]

    def record(self, method, path, outcome):
        self.seen.setdefault((method, path), set()).add(outcome)


def media_type(content_type):
    return (content_type or "").split(";", 1)[0].strip().lower()


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body
        self.json = None

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def data(self):
        return self.json["data"]


# ---------------------------------------------------------------------------
# Client
# ---------------------------------------------------------------------------
class Client:
    def __init__(self, port, document):
        self.port = port
        self.document = document
        self.problems = []

    def call(self, method, route, *, query=None, body=None, json_body=None, content_type=None, token=None,
             cookie=None, headers=None, expect=None, path_template=None, raw_query=None):
        """Sends one request and checks its answer against the document.

        expect: 0 or (code, msg) for an envelope, or an HTTP status for a
        plain answer; a different answer stops the run (later steps need it).
        """
        template = path_template or route
        name = f"{method.upper()} {template}"
        target = route
        if raw_query is not None:
            target += "?" + raw_query
        elif query:
            target += "?" + urlencode(query)
        request_headers = dict(headers or {})
        if json_body is not None:
            body = json.dumps(json_body).encode()
            request_headers.setdefault("Content-Type", "application/json")
        if content_type is not None:
            request_headers["Content-Type"] = content_type
        if token is not None:
            request_headers["Authorization"] = f"Bearer {token}"
        if cookie is not None:
            request_headers["Cookie"] = f"tarnwick_refresh={cookie}"
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request(method.upper(), target, body=body, headers=request_headers)
            response = connection.getresponse()
            answer = Answer(response.status, response.getheaders(), response.read())
        finally:
            connection.close()
        self.check(method, template, name, answer)
        self.expect(name, answer, expect)
        return answer

    def problem(self, text):
        self.problems.append(text)

    def check(self, method, template, name, answer):
        document = self.document
        response, pointer = document.response(method, template, answer.status)
        if response is None:
            self.problem(f"{name}: answered HTTP {answer.status}, which the document does not list for the route")
            return
        declared = response.get("headers", {})
        for header in ANSWER_HEADERS + (FILE_HEADERS if template.startswith("/files/") and answer.status != 403 else ()):
            if answer.header(header) is None:
                self.problem(f"{name}: HTTP {answer.status} answer lacks {header}")
            elif header not in declared:
                self.problem(f"{name}: HTTP {answer.status} answer carries {header}, which the document does not declare")
        content = response.get("content")
        got_type = media_type(answer.header("Content-Type"))
        if not content:
            if answer.body and method != "head":
                self.problem(f"{name}: HTTP {answer.status} has a body, the document gives none")
            outcome = "success" if 200 <= answer.status < 300 else "failure"
            document.record(method, template, outcome)
            return
        if method == "head":
            document.record(method, template, "success" if answer.status < 300 else "failure")
            return
        if got_type not in content and "*/*" not in content:
            self.problem(f"{name}: HTTP {answer.status} answered {got_type or 'no content type'}, "
                         f"the document gives {', '.join(sorted(content))}")
            return
        if got_type == "application/json":
            try:
                answer.json = json.loads(answer.body)
            except ValueError as error:
                self.problem(f"{name}: the body is not JSON ({error})")
                return
            instance = answer.json
        elif got_type.startswith("text/"):
            instance = answer.body.decode("utf-8", errors="replace")
        else:
            document.record(method, template, "success" if answer.status < 300 else "failure")
            return
        media_key = got_type if got_type in content else "*/*"
        if "schema" in content[media_key]:
            schema_pointer = f"{pointer}/content/{pointer_token(media_key)}/schema"
            errors = list(document.validator(schema_pointer).iter_errors(instance))
            for error in [explain(error) for error in errors][:5]:
                where = "/".join(str(part) for part in error.absolute_path) or "(root)"
                self.problem(f"{name}: HTTP {answer.status} answer does not fit its schema at {where}: "
                             f"{shorten(error.message)}\n    answer: {shorten(answer.body)}")
        if answer.status == 200 and isinstance(answer.json, dict) and "code" in answer.json:
            code, msg = answer.json.get("code"), answer.json.get("msg")
            if code == 0:
                document.record(method, template, "success")
            else:
                document.record(method, template, "failure")
                pairs = document.operation(method, template).get("x-failures", [])
                if not any(pair_matches(pair, code, msg) for pair in pairs):
                    self.problem(f"{name}: failure {code} {msg!r} is not among the route's x-failures")
        elif answer.status == 200:
            document.record(method, template, "success")
        else:
            document.record(method, template, "failure")

    def expect(self, name, answer, expect):
        if expect is None:
            return
        if isinstance(expect, int) and expect >= 100:
            if answer.status != expect:
                raise Mismatch(f"{name}: expected HTTP {expect}, got {answer.status}: {shorten(answer.body)}")
            return
        if answer.status != 200 or not isinstance(answer.json, dict):
            raise Mismatch(f"{name}: expected an envelope, got HTTP {answer.status}: {shorten(answer.body)}")
        code, msg = (0, "") if expect == 0 else expect
        got_code, got_msg = answer.json.get("code"), answer.json.get("msg")
        msg_ok = bool(msg.match(got_msg or "")) if isinstance(msg, re.Pattern) else got_msg == msg
        if got_code != code or not msg_ok:
            raise Mismatch(f"{name}: expected code {code} {getattr(msg, 'pattern', msg)!r}, got {shorten(answer.body)}")


def explain(error):
    """The error inside a oneOf/anyOf that tells what is wrong: from the branch
    that got deepest into the answer (the one meant), its deepest error."""
    if not error.context:
        return error
    branches = {}
    for inner in error.context:
        branches.setdefault(inner.relative_schema_path[0], []).append(inner)
    meant = max(branches.values(), key=lambda group: (max(len(e.absolute_path) for e in group), -len(group)))
    return explain(max(meant, key=lambda e: len(e.absolute_path)))


def pair_matches(pair, code, msg):
    if pair["code"] != code:
        return False
    if "{N}" in pair["msg"]:
        return bool(LOGIN_BLOCK.match(msg or ""))
    return pair["msg"] == msg


def shorten(body):
    text = body.decode("utf-8", errors="replace") if isinstance(body, bytes) else str(body)
    return text if len(text) <= 400 else text[:400] + "…"


def refresh_cookie_of(answer):
    value = answer.header("Set-Cookie") or ""
    match = re.match(r"tarnwick_refresh=([^;]*)", value)
    if not match:
        raise Mismatch(f"no refresh cookie in the answer: {value!r}")
    return match.group(1)


def multipart(parts):
    boundary = "openapi-" + uuid.uuid4().hex
    chunks = []
    for name, filename, content_type, payload in parts:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        head = f"--{boundary}\r\nContent-Disposition: {disposition}\r\n"
        if content_type:
            head += f"Content-Type: {content_type}\r\n"
        chunks.append(head.encode() + b"\r\n" + payload + b"\r\n")
    chunks.append(f"--{boundary}--\r\n".encode())
    return b"".join(chunks), f"multipart/form-data; boundary={boundary}"


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------
def drive(client, db):
    c = client.call
    bad_token = "0" * 32

    # Liveness.
    c("get", "/health", expect=200)
    c("get", "/doc.html", expect=200)

    # Sign-in failures from another address (believed from a loopback peer),
    # so the administrator's own sign-in below is not blocked: five wrong
    # passwords, each once the delay after the one before has passed (none,
    # 1 s, 2 s, 4 s), and the fifth blocks for long.
    login = API_PREFIX + "/system/auth/login"
    elsewhere = {"X-Forwarded-For": "203.0.113.9"}
    wrong = {"username": "admin", "password": "wrong-password"}
    for delay in (0, 0, 1.1, 2.1, 4.1):
        time.sleep(delay)
        c("post", login, json_body=wrong, headers=elsewhere, expect=(400, "账号或密码不正确"))
    c("post", login, json_body=wrong, headers=elsewhere, expect=(429, LOGIN_BLOCK))
    c("post", login, json_body={"username": "admin"}, expect=422)
    c("post", login, body=b"{", content_type="application/json", expect=400)
    c("post", login, body=json.dumps(wrong).encode(), content_type="text/plain", expect=415)
    signed_in = c("post", login, json_body={"username": "admin", "password": ADMIN_PASSWORD}, expect=0)
    token = signed_in.data["accessToken"]
    cookie = refresh_cookie_of(signed_in)

    # Refresh: the old access token stops working.
    refresh = API_PREFIX + "/system/auth/refresh-token"
    c("post", refresh, expect=(401, "缺少刷新令牌"))
    c("post", refresh, cookie="f" * 32, expect=(401, "无效的刷新令牌"))
    refreshed = c("post", refresh, cookie=cookie, expect=0)
    old_token, token, cookie = token, refreshed.data["accessToken"], refresh_cookie_of(refreshed)

    user_info = API_PREFIX + "/system/auth/get-user-info"
    c("get", user_info, token=token, expect=0)
    c("get", user_info, expect=(401, "未登录"))
    c("get", user_info, token=old_token, expect=(401, "访问令牌不存在"))

    # Categories: one with its JSON documents NULL.
    db.sql("INSERT INTO zem_app_category (id, parent_id, platform_type, slug, display_name, order_num, hidden, "
           "synonyms, content_counts_json, example_screens_json, create_time, deleted) VALUES "
           "(501, NULL, 'ios', 'login', 'Login', 1, 0, NULL, NULL, '[\"x\"]', LOCALTIMESTAMP, 0), "
           "(502, 501, NULL, NULL, NULL, NULL, NULL, '[]', '{\"a\":1}', NULL, NULL, 0)")
    categories = API_PREFIX + "/admin/app-category/list-all"
    c("get", categories, expect=0)

    # Apps.
    create = API_PREFIX + "/admin/app/create"
    alpha = c("post", create, token=token, expect=0, json_body={
        "name": "Alpha", "platform": "ios", "status": 1, "description": "An app", "appCategory": "Finance",
        "appLogoUrl": "https://img.example/alpha.png", "previewScreens": ["a.png"], "allAppCategoriesIds": [501]}).data
    beta = c("post", create, token=token, expect=0, json_body={"name": "Beta", "platform": "android"}).data
    c("post", create, token=token, json_body={"name": "  ", "platform": "ios"}, expect=(400, "应用名称和平台不能为空"))
    c("post", create, token=token, json_body={"name": "Alpha", "platform": "ios"}, expect=(400, "应用已存在"))
    c("post", create, json_body={"name": "Gamma", "platform": "ios"}, expect=(401, "未登录"))
    c("post", create, token=token, body=b"{\"name\":", content_type="application/json", expect=400)
    c("post", create, token=token, body=b"{}", content_type="text/plain", expect=415)

    update = API_PREFIX + "/admin/app/update"
    c("put", update, token=token, json_body={"id": alpha, "appTagline": "Money", "companyStage": "seed"}, expect=0)
    c("put", update, token=token, json_body={"id": str(alpha)}, expect=(400, "缺少 id"))
    c("put", update, token=token, json_body={"id": 1}, expect=(404, "应用不存在"))

    version_create = API_PREFIX + "/admin/app-info/create"
    version = c("post", version_create, token=token, json_body={"appId": alpha}, expect=0).data
    c("post", version_create, token=token, json_body={"appId": 1}, expect=(404, "应用不存在"))
    c("post", version_create, token="Bearer", json_body={"appId": alpha}, expect=(401, "访问令牌不存在"))

    # Sections.
    section_create = API_PREFIX + "/admin/app-section/create"
    root = c("post", section_create, token=token, expect=0, json_body={
        "appInfoId": version, "name": "Onboarding", "actions": ["Sign up"], "orders": 1,
        "appSections": [{"name": "Step 1", "orders": 2, "videoUrl": "https://v.example/1.mp4"},
                        {"name": "Step 2", "orders": 3, "appSectionId": "s2",
                         "appSections": [{"name": "Step 2a", "parentAppSectionId": "s2"}]}]}).data["id"]
    c("post", section_create, token=token, json_body={"name": "Lost"}, expect=(400, "缺少 appInfoId"))
    c("post", section_create, token=token, json_body={"appInfoId": 1, "name": "Lost"}, expect=(404, "应用版本不存在"))
    c("post", section_create, token=token, expect=(500, "创建子流程失败"),
      json_body={"appInfoId": version, "name": "Broken", "appSections": [{"name": " "}]})
    section_update = API_PREFIX + "/admin/app-section/update"
    c("put", section_update, token=token, json_body={"id": root, "videoUrl": "https://v.example/0.mp4"}, expect=0)
    c("put", section_update, token=token, json_body={"name": "x"}, expect=(400, "缺少 id"))
    c("put", section_update, token=token, json_body={"id": 1}, expect=(404, "流程不存在"))

    # Screens.
    screen_create = API_PREFIX + "/admin/screen/create"
    screen = c("post", screen_create, token=token, expect=0, json_body={
        "appSectionId": root, "orders": 0, "pageUrl": "https://p.example/1", "screenUrl": "https://s.example/1.png",
        "pageType": "page", "videoTimestamp": "00:01", "screenElements": ["Button"], "screenPatterns": ["Login"]}).data
    c("post", screen_create, token=token, json_body={"appSectionId": root}, expect=0)
    c("post", screen_create, token=token, json_body={"orders": 1}, expect=(400, "缺少 appSectionId"))
    c("post", screen_create, token=token, json_body={"appSectionId": 1}, expect=(404, "流程不存在"))
    screen_update = API_PREFIX + "/admin/screen/update"
    c("put", screen_update, token=token, json_body={"id": screen["id"], "pageType": "modal", "screenElements": None},
      expect=0)
    c("put", screen_update, token=token, json_body={"pageType": "modal"}, expect=(400, "更新截图需要 id"))
    c("put", screen_update, token=token, json_body={"id": 1}, expect=(404, "截图不存在"))

    # Favourites.
    favorite_app = API_PREFIX + "/admin/favorite/create-app-favorite"
    c("post", favorite_app, token=token, json_body={"appId": alpha}, expect=0)
    c("post", favorite_app, token=token, json_body={"appId": beta, "type": 0}, expect=0)
    c("post", favorite_app, token=token, json_body={"appId": "x"}, expect=(400, "缺少 appId"))
    favorite_section = API_PREFIX + "/admin/favorite-section/create"
    c("post", favorite_section, token=token, json_body={"appSectionId": root}, expect=0)
    c("post", favorite_section, token=token, json_body={}, expect=(400, "缺少 appSectionId"))
    favorites = API_PREFIX + "/admin/app-section/get-favorite"
    page = c("get", favorites, token=token, query={"pageNo": 1, "pageSize": 5}, expect=0).data
    if page["total"] != 1 or len(page["list"]) != 1:
        raise Mismatch(f"GET {favorites}: expected the one favourite section, got {page}")
    c("get", favorites, expect=(401, "未登录"))
    c("get", favorites, token=token, raw_query="pageNo=abc", expect=400)

    # Listings, anonymous and signed in.
    get_all = API_PREFIX + "/admin/app/get-all"
    if len(c("get", get_all, token=token, expect=0).data) != 2:
        raise Mismatch(f"GET {get_all}: expected both apps for the administrator")
    c("get", get_all, expect=0)
    c("get", get_all, token=bad_token, expect=(401, "访问令牌不存在"))
    app_list = API_PREFIX + "/admin/app/list"
    c("get", app_list, token=token, query={"type": 2}, expect=0)
    c("get", app_list, query={"platform": "ios"}, expect=0)
    c("get", app_list, token=bad_token, expect=(401, "访问令牌不存在"))
    c("get", app_list, raw_query="type=x", expect=400)
    app_page = API_PREFIX + "/admin/app/page"
    paged = c("get", app_page, token=token, query={"pageSize": 1, "name": "alp", "categoryId": "501"}, expect=0).data
    if paged["total"] != 1:
        raise Mismatch(f"GET {app_page}: expected one match, got {paged}")
    c("get", app_page, query={"type": 1}, expect=0)
    c("get", app_page, token=bad_token, expect=(401, "访问令牌不存在"))
    c("get", app_page, raw_query="pageNo=1&pageNo=2", expect=400)

    details = API_PREFIX + "/admin/app/get-app-details"
    versions = c("get", details, query={"appId": alpha}, expect=0).data
    if len(versions) != 1 or len(versions[0]["appSections"]) != 4:
        raise Mismatch(f"GET {details}: expected one version with four sections, got {shorten(json.dumps(versions))}")
    c("get", details, raw_query="", expect=400)

    screen_page = API_PREFIX + "/admin/screen/page"
    hits = c("get", screen_page, query={"name": "alpha", "categoryId": "501", "categoryType": 1}, expect=0).data
    if hits["total"] != 1:
        raise Mismatch(f"GET {screen_page}: expected the screen with the Login pattern, got {shorten(json.dumps(hits))}")
    c("get", screen_page, query={"categoryId": "999"}, expect=0)
    c("get", screen_page, raw_query="pageSize=", expect=400)

    # Database failures of the routes that have no other envelope failure.
    db.sql("ALTER TABLE zem_app_info RENAME TO zem_app_info_away")
    try:
        c("get", details, query={"appId": alpha}, expect=(500, "数据库错误"))
    finally:
        db.sql("ALTER TABLE zem_app_info_away RENAME TO zem_app_info")
    db.sql("ALTER TABLE zem_app_category RENAME TO zem_app_category_away")
    try:
        c("get", categories, expect=(500, "数据库错误"))
        c("get", screen_page, query={"categoryId": "501"}, expect=(500, "读取分类失败"))
    finally:
        db.sql("ALTER TABLE zem_app_category_away RENAME TO zem_app_category")

    # Files: upload, serve, delete.
    upload = API_PREFIX + "/infra/file/upload-url"
    png = b"\x89PNG\r\n\x1a\n" + bytes(range(64))
    body, form_type = multipart([("file", "photo.PNG", "image/png", png)])
    stored = c("post", upload, token=token, body=body, content_type=form_type, expect=0).data
    body, form_type = multipart([("path", None, None, b"screens/2024/"), ("file", "a.png", "image/png", png)])
    placed = c("post", upload, token=token, body=body, content_type=form_type, expect=0).data
    body, form_type = multipart([("path", None, None, b"screens/")])
    c("post", upload, token=token, body=body, content_type=form_type, expect=(400, "缺少 file"))
    body, form_type = multipart([("path", None, None, b"../x/"), ("file", "a.png", "image/png", png)])
    c("post", upload, token=token, body=body, content_type=form_type, expect=(400, "文件路径不合法"))
    c("post", upload, body=body, content_type=form_type, expect=(401, "未登录"))
    c("post", upload, token=token, body=b"x", content_type="multipart/form-data", expect=400)

    files = "/files/{path}"
    relative = placed["url"].split("/files/", 1)[1]
    served = c("get", "/files/" + relative, path_template=files, expect=200)
    if served.body != png:
        raise Mismatch(f"GET {files}: the stored file's bytes differ from the upload")
    c("get", "/files/" + relative, path_template=files, headers={"Range": "bytes=0-3"}, expect=206)
    c("get", "/files/" + relative, path_template=files, headers={"Range": "bytes=9999-"}, expect=416)
    c("head", "/files/" + relative, path_template=files, expect=200)
    c("get", "/files/screens/2024/missing.png", path_template=files, expect=404)

    delete_file = API_PREFIX + "/infra/file/delete"
    c("delete", delete_file, token=token, query={"id": stored["id"]}, expect=0)
    c("delete", delete_file, token=token, query={"id": stored["id"]}, expect=(404, "文件不存在"))
    db.sql("INSERT INTO infra_file (id, config_id, name, path, url, type, size, create_time, update_time, "
           "creator, updater, deleted) VALUES (601, 8, 'b.png', 'b.png', 'https://other.example/b.png', "
           "'image/png', 1, LOCALTIMESTAMP, LOCALTIMESTAMP, '1', '1', 0)")
    c("delete", delete_file, token=token, query={"id": 601},
      expect=(409, "该文件不属于当前本地存储，无法物理删除"))
    c("delete", delete_file, token=token, raw_query="", expect=400)

    # Deletions.
    screen_delete = API_PREFIX + "/admin/screen/delete"
    c("delete", screen_delete, token=token, query={"id": screen["id"]}, expect=0)
    c("delete", screen_delete, query={"id": screen["id"]}, expect=(401, "未登录"))
    c("delete", screen_delete, token=token, raw_query="id=abc", expect=400)
    section_delete = API_PREFIX + "/admin/app-section/delete"
    c("delete", section_delete, token=token, query={"id": root}, expect=0)
    c("delete", section_delete, token=bad_token, query={"id": root}, expect=(401, "访问令牌不存在"))
    c("delete", section_delete, token=token, raw_query="id=", expect=400)
    app_delete = API_PREFIX + "/admin/app/delete"
    c("delete", app_delete, token=token, query={"id": beta}, expect=0)
    c("delete", app_delete, token=token, query={"id": beta}, expect=(404, "应用不存在"))
    c("delete", app_delete, raw_query="id=1.5", expect=400)

    # Sign-out, with and without credentials; the token is gone afterwards.
    logout = API_PREFIX + "/system/auth/logout"
    c("post", logout, token=token, cookie=cookie, expect=0)
    c("post", logout, expect=0)
    c("get", user_info, token=token, expect=(401, "访问令牌不存在"))
    c("post", refresh, cookie=cookie, expect=(401, "无效的刷新令牌"))

    # The CORS layer answers OPTIONS on every path.
    for path in client.document.doc["paths"]:
        if path.startswith(API_PREFIX + "/"):
            c("options", path, headers={"Origin": "http://example.test", "Access-Control-Request-Method": "GET"},
              expect=200)


def unrouted_problems(client):
    """The answers of a path without a route and of a method a path lacks,
    against the document's x-answers-without-route."""
    doc = client.document.doc
    declared = doc.get("x-answers-without-route", {})
    problems = []
    for method, target, status, extra in (("GET", API_PREFIX + "/no/such/route", 404, ()),
                                          ("PUT", API_PREFIX + "/system/auth/login", 405, ("Allow",))):
        name = f"{method} {target}"
        connection = http.client.HTTPConnection("127.0.0.1", client.port, timeout=60)
        try:
            connection.request(method, target)
            response = connection.getresponse()
            answer = Answer(response.status, response.getheaders(), response.read())
        finally:
            connection.close()
        if answer.status != status:
            problems.append(f"{name}: answered HTTP {answer.status}, expected {status}")
            continue
        reference = declared.get(str(status), {}).get("$ref", "")
        response_doc = doc["components"]["responses"].get(reference.rsplit("/", 1)[-1]) if reference else None
        if response_doc is None:
            problems.append(f"{name}: x-answers-without-route gives no {status} answer")
            continue
        if answer.body:
            problems.append(f"{name}: HTTP {status} has a body, the document gives none")
        for header in ANSWER_HEADERS + extra:
            if answer.header(header) is None:
                problems.append(f"{name}: HTTP {status} answer lacks {header}")
            elif header not in response_doc.get("headers", {}):
                problems.append(f"{name}: HTTP {status} answer carries {header}, which the document does not declare")
    return problems


def coverage_problems(document):
    problems = []
    for path, item in document.doc["paths"].items():
        if not path.startswith(API_PREFIX + "/"):
            continue
        for method, operation in item.items():
            seen = document.seen.get((method, path), set())
            name = f"{method.upper()} {path}"
            if "success" not in seen:
                problems.append(f"{name}: no successful answer was checked")
            if operation.get("x-failures") and "failure" not in seen:
                problems.append(f"{name}: no failure answer was checked")
    return problems


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    binary, source_dir = str(Path(sys.argv[1]).resolve()), Path(sys.argv[2]).resolve()
    base = os.environ.get("TEST_PG_URL_BASE", "")
    if not base:
        print("openapi_answers: TEST_PG_URL_BASE is not set; skipped")
        return SKIPPED
    document = Document(source_dir)
    work_dir = Path(tempfile.mkdtemp(prefix="openapi-answers-"))
    db = service = None
    problems = []
    try:
        db = Database(base, source_dir)
        db.create()
        service = Service(binary, db.url, work_dir)
        client = Client(service.port, document)
        try:
            drive(client, db)
            problems += unrouted_problems(client)
        finally:
            problems += client.problems
        problems += coverage_problems(document)
    except Mismatch as error:
        problems.append(str(error))
    finally:
        if service is not None:
            stopped = service.stop()
            if stopped:
                problems.append(stopped)
        if db is not None:
            db.drop()
        shutil.rmtree(work_dir, ignore_errors=True)
    if report("openapi_answers: answers that do not match docs/openapi.json:", problems):
        return 1
    checked = sum(1 for key in document.seen if key[1].startswith(API_PREFIX + "/"))
    print(f"openapi_answers: the answers of {checked} API routes match their schemas")
    return 0


if __name__ == "__main__":
    sys.exit(main())
