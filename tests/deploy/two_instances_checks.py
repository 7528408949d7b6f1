#!/usr/bin/env python3
"""Checks of two service processes behind nginx (run by two_instances.sh).

Everything goes through the proxy unless a check is about one process: the
ids check talks to each process directly, and the forwarding-header check
compares the proxy with a direct call.
"""
import argparse
import hashlib
import http.client
import json
import os
import signal
import sys
import threading
import time
import urllib.parse
import uuid

from deploy_checks import (API, access_log_since, call, check, failures, log_size, login_answer,
                           psql, require)

REFRESH_COOKIE = "tarnwick_refresh"


def login(base, password):
    answer = login_answer(base, password)
    env = answer.envelope()
    require(answer.status == 200 and env.get("code") == 0, f"login via {base}: {env}")
    cookie, _ = answer.cookie(REFRESH_COOKIE)
    require(cookie, f"login via {base} set no {REFRESH_COOKIE} cookie")
    return env["data"]["accessToken"], cookie


def refresh(base, cookie):
    return call(base, "POST", API + "/system/auth/refresh-token", b"",
                {"Cookie": f"{REFRESH_COOKIE}={cookie}"})


def user_info(base, token):
    return call(base, "GET", API + "/system/auth/get-user-info", headers={"Authorization": f"Bearer {token}"})


def multipart(file_name, content, content_type):
    boundary = "----deploy" + uuid.uuid4().hex
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{file_name}\"\r\n"
            f"Content-Type: {content_type}\r\n\r\n").encode()
    body = head + content + f"\r\n--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def upload(base, token, file_name, content, content_type="image/png"):
    body, ctype = multipart(file_name, content, content_type)
    return call(base, "POST", API + "/infra/file/upload-url", body,
                {"Content-Type": ctype, "Authorization": f"Bearer {token}"}, timeout=120)


def worker_of(identifier):
    return (identifier >> 6) & 63


# ---------------------------------------------------------------------------


def check_forwarding_headers(args):
    """nginx overwrites X-Forwarded-For and X-Real-IP: a client cannot choose
    the address the service sees. The allowlist admits loopback only, so a
    believed forged address is refused with 403."""
    forged = {"X-Forwarded-For": "203.0.113.7", "X-Real-IP": "203.0.113.8"}
    direct = call(args.instances["a"]["url"], "GET", "/health", headers=forged)
    check(direct.status == 403, f"a forged X-Forwarded-For straight from loopback should be believed "
                                f"(and refused by the allowlist): HTTP {direct.status}")
    for header, value in forged.items():
        via = call(args.proxy, "GET", "/health", headers={header: value})
        check(via.status == 200 and via.body == b"ok",
              f"{header}: {value} sent to nginx reached the service as the client address: HTTP {via.status}")


def check_session(args):
    token, cookie = login(args.proxy, args.password)
    info = user_info(args.proxy, token).envelope()
    check(info.get("code") == 0 and info["data"].get("id") == 1 and info["data"].get("username") == "admin",
          f"user info with the login token: {info}")

    answer = refresh(args.proxy, cookie)
    env = answer.envelope()
    require(env.get("code") == 0, f"refresh through the proxy: {env}")
    new_cookie, raw = answer.cookie(REFRESH_COOKIE)
    check(new_cookie and new_cookie != cookie, "refresh did not rotate the refresh cookie")
    check(raw and "HttpOnly" in raw and "Secure" not in raw, f"refresh cookie attributes: {raw}")
    new_token = env["data"]["accessToken"]
    info = user_info(args.proxy, new_token).envelope()
    check(info.get("code") == 0 and info["data"].get("id") == 1, f"user info with the refreshed token: {info}")
    old = user_info(args.proxy, token).envelope()
    check(old.get("code") == 401, f"the access token from before the refresh still works: {old}")
    again = refresh(args.proxy, cookie).envelope()
    check(again.get("code") == 401, f"the old refresh cookie was accepted again: {again}")
    return new_token


def check_upload(args, token):
    content = os.urandom(3 * 1024 * 1024 + 17)  # above nginx's in-memory body buffer
    answer = upload(args.proxy, token, "Photo.PNG", content)
    env = answer.envelope()
    require(env.get("code") == 0, f"upload through the proxy: {env}")
    file_id, url = env["data"]["id"], env["data"]["url"]
    digest = hashlib.sha256(content).hexdigest()
    check(url == f"{args.proxy}/files/{digest}.png", f"upload URL {url}")
    check(os.path.getsize(os.path.join(args.storage, f"{digest}.png")) == len(content),
          "the stored file has the wrong size")

    path = urllib.parse.urlsplit(url).path
    fetched = call(args.proxy, "GET", path)
    check(fetched.status == 200 and fetched.body == content,
          f"GET {path} through the proxy: HTTP {fetched.status}, {len(fetched.body)} bytes")
    for name, instance in args.instances.items():
        direct = call(instance["url"], "GET", path)
        check(direct.status == 200 and direct.body == content, f"service {name} does not serve the shared file")
    part = call(args.proxy, "GET", path, headers={"Range": "bytes=100-199"})
    check(part.status == 206 and part.body == content[100:200], f"range request through the proxy: HTTP {part.status}")

    deleted = call(args.proxy, "DELETE", f"{API}/infra/file/delete?id={file_id}",
                   headers={"Authorization": f"Bearer {token}"}).envelope()
    check(deleted.get("code") == 0 and deleted.get("data") is True, f"delete through the proxy: {deleted}")
    gone = call(args.proxy, "GET", path)
    check(gone.status == 404, f"GET {path} after delete: HTTP {gone.status}")
    twice = call(args.proxy, "DELETE", f"{API}/infra/file/delete?id={file_id}",
                 headers={"Authorization": f"Bearer {token}"}).envelope()
    check(twice.get("code") == 404, f"second delete: {twice}")

    # The front refuses what the service would refuse (104857600 bytes), on
    # the announced length alone.
    conn = http.client.HTTPConnection(urllib.parse.urlsplit(args.proxy).hostname,
                                      urllib.parse.urlsplit(args.proxy).port, timeout=30)
    conn.putrequest("POST", API + "/infra/file/upload-url")
    conn.putheader("Content-Type", "multipart/form-data; boundary=x")
    conn.putheader("Content-Length", str(104857600 + 1))
    conn.endheaders()
    too_big = conn.getresponse().status
    conn.close()
    check(too_big == 413, f"a body above 100 MiB through the proxy: HTTP {too_big}")


def check_refresh_race(args):
    """Eight refreshes of one session at once, spread over both processes:
    exactly one wins, and the session goes on with the winner's tokens."""
    _, cookie = login(args.proxy, args.password)
    start = log_size(args.access_log)
    barrier = threading.Barrier(8)
    results = [None] * 8

    def one(i):
        barrier.wait()
        results[i] = refresh(args.proxy, cookie)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    envelopes = [r.envelope() for r in results]
    winners = [i for i, e in enumerate(envelopes) if e.get("code") == 0]
    check(len(winners) == 1, f"concurrent refreshes: {len(winners)} winners: {[e.get('code') for e in envelopes]}")
    for e in envelopes:
        if e.get("code") != 0:
            check(e.get("code") == 401 and e.get("msg") in ("无效的刷新令牌", "刷新令牌已失效"),
                  f"a losing refresh answered {e}")
    used = {line[3] for line in access_log_since(args.access_log, start)
            if len(line) >= 4 and line[1].endswith("/refresh-token")}
    check(len(used) >= 2, f"the refreshes did not reach both processes: {used}")
    if len(winners) == 1:
        winner = results[winners[0]]
        info = user_info(args.proxy, envelopes[winners[0]]["data"]["accessToken"]).envelope()
        check(info.get("code") == 0, f"the winner's access token after the race: {info}")
        next_cookie, _ = winner.cookie(REFRESH_COOKIE)
        check(refresh(args.proxy, next_cookie).envelope().get("code") == 0, "the winner's refresh cookie fails")


def check_ids(args, token):
    """Rows written by both processes at the same time: every id is unique
    and carries the worker number of the process that wrote it."""
    ids = {name: [] for name in args.instances}
    lock = threading.Lock()

    def writer(name, base, n):
        for k in range(n):
            content = f"{name}-{n}-{k}-{uuid.uuid4()}".encode()
            env = upload(base, token, f"{name}{k}.txt", content, "text/plain").envelope()
            with lock:
                if check(env.get("code") == 0, f"upload to service {name}: {env}"):
                    ids[name].append(env["data"]["id"])
            login(base, args.password)  # two token rows per sign-in

    threads = [threading.Thread(target=writer, args=(name, inst["url"], 15))
               for name, inst in args.instances.items() for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    everything = [i for v in ids.values() for i in v]
    check(len(everything) == len(set(everything)), "two uploads got the same id")
    for name, inst in args.instances.items():
        wrong = [i for i in ids[name] if worker_of(i) != inst["worker"]]
        check(not wrong, f"ids from service {name} without its worker number {inst['worker']}: {wrong[:3]}")
    rows = [int(x) for x in psql(args.database_url,
                                 "SELECT id FROM system_oauth2_access_token UNION ALL "
                                 "SELECT id FROM system_oauth2_refresh_token UNION ALL SELECT id FROM infra_file")]
    check(len(rows) == len(set(rows)), "ids repeat across the token and file tables")
    workers = {worker_of(i) for i in rows}
    expected = {inst["worker"] for inst in args.instances.values()}
    check(workers == expected, f"worker numbers in the database {sorted(workers)}, expected {sorted(expected)}")


def check_interrupt(args, victim):
    """SIGINT to one process while reads stream through the proxy: the process
    drains and exits, and not one read fails."""
    paths = [API + "/admin/app-category/list-all", API + "/admin/app/page?pageNo=1&pageSize=10", "/health"]
    stop = threading.Event()
    lock = threading.Lock()
    counts = {"ok": 0}
    errors = []
    proxy = urllib.parse.urlsplit(args.proxy)

    def reader(n):
        conn = None
        k = n
        while not stop.is_set():
            path = paths[k % len(paths)]
            k += 1
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(proxy.hostname, proxy.port, timeout=60)
                conn.request("GET", path)
                response = conn.getresponse()
                body = response.read()
                ok = response.status == 200 and (path == "/health" or json.loads(body).get("code") == 0)
                if response.will_close:
                    conn.close()
                    conn = None
            except Exception as e:  # noqa: BLE001 - every failure is reported
                ok, body = False, repr(e).encode()
                conn = None
            with lock:
                if ok:
                    counts["ok"] += 1
                else:
                    errors.append(f"GET {path}: {body[:200]!r}")

    start = log_size(args.access_log)
    threads = [threading.Thread(target=reader, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    time.sleep(2)
    before = counts["ok"]
    pid = args.instances[victim]["pid"]
    os.kill(pid, signal.SIGINT)
    interrupted_at = time.monotonic()
    while time.monotonic() - interrupted_at < 30:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        # A zombie (exited, not yet reaped by the shell) also counts as gone.
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(")")[-1].split()[0] == "Z":
                    break
        except OSError:
            break
        time.sleep(0.05)
    else:
        check(False, f"service {victim} still runs 30 s after SIGINT")
    time.sleep(2)
    stop.set()
    for t in threads:
        t.join()
    check(not errors, f"{len(errors)} of {counts['ok'] + len(errors)} reads failed around the interrupt: "
                      f"{errors[:5]}")
    check(before > 0 and counts["ok"] > before, f"too few reads to tell: {before} before, {counts['ok']} in all")
    victim_addr = urllib.parse.urlsplit(args.instances[victim]["url"]).netloc
    served = [line for line in access_log_since(args.access_log, start) if len(line) >= 4]
    check(any(victim_addr in line[3] for line in served), "no read reached the interrupted process")

    # Writes go on through the remaining process (a refused connection is
    # retried even for a POST: nothing was sent).
    for _ in range(4):
        login(args.proxy, args.password)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proxy", required=True)
    parser.add_argument("--instance", action="append", required=True, help="NAME=URL,WORKER,PID")
    parser.add_argument("--password", required=True)
    parser.add_argument("--database-url", required=True)
    parser.add_argument("--storage", required=True)
    parser.add_argument("--access-log", required=True)
    parser.add_argument("--interrupt", required=True)
    args = parser.parse_args()
    args.instances = {}
    for spec in args.instance:
        name, rest = spec.split("=", 1)
        url, worker, pid = rest.split(",")
        args.instances[name] = {"url": url, "worker": int(worker), "pid": int(pid)}

    steps = [
        ("forwarding headers", lambda: check_forwarding_headers(args)),
        ("session", lambda: args.__setattr__("token", check_session(args))),
        ("upload", lambda: check_upload(args, args.token)),
        ("refresh race", lambda: check_refresh_race(args)),
        ("ids", lambda: check_ids(args, args.token)),
        ("interrupt", lambda: check_interrupt(args, args.interrupt)),
    ]
    for name, step in steps:
        print(f"== {name}", file=sys.stderr)
        before = len(failures)
        step()
        if len(failures) > before and name in ("session",):
            break
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
