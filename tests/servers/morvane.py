#!/usr/bin/env python3
"""A loopback stand-in of the local agent server for the tests.

    morvane.py serve DIR

Listens on 127.0.0.1 (on MORVANE_PORT when set, else any free port), over
HTTPS when DIR/server.pem and DIR/server.key exist (from tests/servers/ca.sh),
else over plain HTTP as the real server does on loopback. Its password is the
environment's MORVANE_PASSWORD (a random one when unset). When it listens it
writes its registration, as the real server leaves it in the user's state
directory, to DIR/morvane/service.json ({"url": ..., "password": ...}, so DIR
stands for XDG_STATE_HOME), then DIR/port.

Every request must carry HTTP Basic authentication as "morvane" with the
password, else it is answered 401. It answers:

  GET  /api/model?types=decision             {"data": MODELS}
  POST /api/experimental/generate/decisions  {"data": {"answers": ANSWERS}}
  POST /api/experimental/generate/text       {"data": {"text": TEXT}}
  POST /api/session                          {"data": {"id": "session-N"}}
  POST /api/session/ID/prompt                {}
  POST /api/experimental/session/ID/wait     {}
  GET  /api/session/ID/message?...           {"data": [{"content": PARTS, "parts": PARTS}]}
                                             with PARTS [{"type": "text", "text": REPLY}]
  POST /api/session/ID/interrupt             {}
  PATCH /api/session/ID                      {}

What it answers comes from DIR/script.json, read again for every request (so
a test may change it between requests): "models", "answers", "text" and
"reply" give MODELS, ANSWERS, TEXT and REPLY (one model "morvane-quick", no
answers, "" and "" by default). "behave" maps a route's short name
("models", "decisions", "text", "session", "prompt", "wait", "message",
"interrupt", "archive") to how it misbehaves:

  {"slow": SECONDS}            waits that long, then answers as usual
  {"hold": NAME}               waits until the file DIR/NAME exists (at most
                               60 s), then answers as usual
  {"refuse": RETRY_AFTER}      429 with that Retry-After value (none when null)
  {"drop": true}               closes the connection without an answer
  {"malformed": true}          200 with a body that is not JSON
  {"big": BYTES}               200 with a JSON body of that many bytes
  {"padded": BYTES}            200 with the usual answer, then spaces up to
                               that many bytes in all
  {"status": N, "body": TEXT}  that status with that body
  {"redirect": URL}            302 to URL

For the decisions route, "decide" may list per-message scripts, each
{"contains": TEXT, "answers": ANSWERS, "behave": {...}}: the first whose
TEXT is in the request's input text gives that request's answers and
misbehaviour in place of the route's own.

A request dropped on a kept-alive connection is sent again on a fresh one by
libcurl; that second copy is logged with "resent": true.

Every request is appended to DIR/requests as one JSON line: method, path,
body (parsed when it is JSON), its Content-Type, whether its authentication
was right, and "raw", the body as it was sent. The password itself is never
written there. When each answer has gone out, the monotonic times (in seconds)
at which its handling began and ended are appended to DIR/served as one line.
"""
import base64
import hmac
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import time

ROUTES = [
    ("GET", "/api/model", "models"),
    ("POST", "/api/experimental/generate/decisions", "decisions"),
    ("POST", "/api/experimental/generate/text", "text"),
    ("POST", "/api/session", "session"),
]


def route_of(method, path):
    bare = path.split("?", 1)[0]
    for m, p, name in ROUTES:
        if m == method and bare == p:
            return name, None
    parts = bare.strip("/").split("/")
    if method == "POST" and len(parts) == 4 and parts[:2] == ["api", "session"]:
        if parts[3] == "prompt":
            return "prompt", parts[2]
        if parts[3] == "interrupt":
            return "interrupt", parts[2]
    if method == "POST" and len(parts) == 5 and parts[:3] == ["api", "experimental", "session"] and parts[4] == "wait":
        return "wait", parts[3]
    if method == "GET" and len(parts) == 4 and parts[:2] == ["api", "session"] and parts[3] == "message":
        return "message", parts[2]
    if method == "PATCH" and len(parts) == 3 and parts[:2] == ["api", "session"]:
        return "archive", parts[2]
    return None, None


class Stand:
    def __init__(self, folder, password):
        self.folder = folder
        self.password = password
        self.lock = threading.Lock()
        self.sessions = 0
        # Requests dropped on a kept-alive connection, which libcurl sends
        # once more on a fresh one.
        self.dropped = []

    def script(self):
        try:
            with open(os.path.join(self.folder, "script.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def note(self, line):
        with self.lock:
            with open(os.path.join(self.folder, "requests"), "a") as f:
                f.write(json.dumps(line) + "\n")

    def authorised(self, header):
        if not header or not header.startswith("Basic "):
            return False
        try:
            given = base64.b64decode(header[6:].strip(), validate=True)
        except ValueError:
            return False
        return hmac.compare_digest(given, ("morvane:" + self.password).encode())

    def served(self, began, ended):
        with self.lock:
            with open(os.path.join(self.folder, "served"), "a") as f:
                f.write("%.6f %.6f\n" % (began, ended))

    def next_session(self):
        with self.lock:
            self.sessions += 1
            return "session-%d" % self.sessions


def decision_script(script, body):
    """The script of one decision request: the first "decide" entry whose
    text is in the request's input text, over the route's own."""
    try:
        text = body["input"][0]["text"]
    except (KeyError, IndexError, TypeError):
        text = ""
    for entry in script.get("decide", []):
        if isinstance(entry, dict) and str(entry.get("contains", "")) in str(text):
            merged = dict(script)
            if "answers" in entry:
                merged["answers"] = entry["answers"]
            behave = dict(script.get("behave", {}))
            behave["decisions"] = entry.get("behave", {})
            merged["behave"] = behave
            return merged
    return script


def answer_for(stand, name, script):
    if name == "models":
        return {"data": script.get("models", [{"id": "morvane-quick", "providerID": "morvane", "name": "Quick"}])}
    if name == "decisions":
        return {"data": {"answers": script.get("answers", [])}}
    if name == "text":
        return {"data": {"text": script.get("text", "")}}
    if name == "session":
        return {"data": {"id": stand.next_session()}}
    if name == "message":
        parts = [{"type": "text", "text": script.get("reply", "")}]
        return {"data": [{"role": "assistant", "content": parts, "parts": parts}]}
    return {}


def handler(stand):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body go out as two writes: with Nagle's algorithm on, an
        # answer on a kept connection would wait for the client's delayed ACK.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def send(self, status, body, headers=()):
            data = body if isinstance(body, bytes) else body.encode()
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def serve(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = raw.decode("utf-8", "replace")
            ok = stand.authorised(self.headers.get("Authorization"))
            line = {"method": method, "path": self.path, "body": body, "auth": ok,
                    "content_type": self.headers.get("Content-Type"), "raw": raw.decode("utf-8", "replace")}
            reused = getattr(self, "served", 0) > 0
            self.served = getattr(self, "served", 0) + 1
            asked = (method, self.path, raw)
            with stand.lock:
                if not reused and asked in stand.dropped:
                    stand.dropped.remove(asked)
                    line["resent"] = True
            stand.note(line)
            if not ok:
                self.send(401, json.dumps({"error": "unauthorized"}), [("WWW-Authenticate", 'Basic realm="morvane"')])
                return
            name, _session = route_of(method, self.path)
            if name is None:
                self.send(404, json.dumps({"error": "not found"}))
                return
            script = stand.script()
            if name == "decisions":
                script = decision_script(script, body)
            behave = script.get("behave", {}).get(name, {})
            if "slow" in behave:
                time.sleep(float(behave["slow"]))
            if "hold" in behave:
                release = os.path.join(stand.folder, os.path.basename(str(behave["hold"])))
                for _ in range(3000):
                    if os.path.exists(release):
                        break
                    time.sleep(0.02)
            if behave.get("drop"):
                if reused:
                    with stand.lock:
                        stand.dropped.append(asked)
                self.close_connection = True
                self.connection.shutdown(2)
                return
            if "refuse" in behave:
                after = behave["refuse"]
                headers = [] if after is None else [("Retry-After", str(after))]
                self.send(429, json.dumps({"error": "busy"}), headers)
                return
            if behave.get("malformed"):
                self.send(200, '{"data": [')
                return
            if "big" in behave:
                size = int(behave["big"])
                filler = max(0, size - len('{"data":[],"pad":""}'))
                self.send(200, '{"data":[],"pad":"' + "x" * filler + '"}')
                return
            if "padded" in behave:
                data = json.dumps(answer_for(stand, name, script))
                self.send(200, data + " " * max(0, int(behave["padded"]) - len(data.encode())))
                return
            if "status" in behave:
                self.send(int(behave["status"]), behave.get("body", ""))
                return
            if "redirect" in behave:
                self.send(302, "", [("Location", behave["redirect"])])
                return
            self.send(200, json.dumps(answer_for(stand, name, script)))

        def timed(self, method):
            began = time.monotonic()
            try:
                self.serve(method)
            finally:
                stand.served(began, time.monotonic())

        def do_GET(self):
            self.timed("GET")

        def do_POST(self):
            self.timed("POST")

        def do_PATCH(self):
            self.timed("PATCH")

    return Handler


def serve(folder):
    password = os.environ.get("MORVANE_PASSWORD") or secrets.token_urlsafe(24)
    stand = Stand(folder, password)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ.get("MORVANE_PORT", "0"))), handler(stand))
    server.daemon_threads = True
    pem, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    scheme = "http"
    if os.path.exists(pem) and os.path.exists(key):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pem, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    port = server.server_address[1]
    state = os.path.join(folder, "morvane")
    os.makedirs(state, exist_ok=True)
    registration = os.path.join(state, "service.json")
    fd = os.open(registration + ".part", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"url": "%s://127.0.0.1:%d/" % (scheme, port), "password": password, "pid": os.getpid()}, f)
    os.rename(registration + ".part", registration)
    with open(os.path.join(folder, "port.part"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(folder, "port.part"), os.path.join(folder, "port"))
    server.serve_forever()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        serve(sys.argv[2])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
