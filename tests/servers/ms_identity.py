#!/usr/bin/env python3
"""A loopback stand-in of Microsoft's identity platform for the tests.

    ms_identity.py serve DIR    # HTTPS on 127.0.0.1; writes DIR/port when it listens
    ms_identity.py browse URL   # the browser: opens URL, follows its redirect once

`serve` uses the certificate DIR/server.pem with key DIR/server.key (from
tests/servers/ca.sh) and knows one person, USER@localhost, where USER is the
environment's MS_USER (alice by default). The environment's MS_REFRESH, when
set, is a refresh token it gave before it started; MS_PORT, when set, is the
port it listens on (any free one otherwise); MS_DOMAIN, when set, replaces
localhost in the person's address. It answers, for any tenant:

  GET  /TENANT/oauth2/v2.0/authorize   the person signs in at once: 302 to
       redirect_uri with a new code and the state, or with error=invalid_request
       when client_id, response_type=code, code_challenge_method=S256 or the
       challenge is missing.
  POST /TENANT/oauth2/v2.0/token       authorization_code: the code once, for the
       same client_id and redirect_uri, with the verifier of its challenge (RFC
       7636, S256); refresh_token: a refresh token it gave, used or not. Each grant carries a
       new access token "token-USER" (what tests/servers/dovecot.sh takes for
       XOAUTH2), a new refresh token, expires_in 3600 and an ID token naming the
       person. Every refusal is a 400 in the platform's form: error,
       error_description beginning "AADSTS" and its number, error_codes.

While the file DIR/refuse exists, every refresh_token grant is refused with
the error it holds (invalid_grant when it is empty), as the platform refuses
a grant the person or an administrator withdrew.

Every request is appended to DIR/requests as one JSON line (path and form).
While the file DIR/hold exists, an authorization_code request is held (its
line carries "held": true) until the file is removed, then answered.
`browse` trusts SSL_CERT_FILE, prints where the redirect went and what the
page there answered.
"""
import base64
import hashlib
import http.client
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

AADSTS = {
    "invalid_grant": (70000, "AADSTS70000: The provided grant is invalid or malformed."),
    "invalid_request": (900144, "AADSTS900144: The request body must contain the parameter."),
    "invalid_client": (700016, "AADSTS700016: Application not found in the directory."),
}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class State:
    def __init__(self, folder, user):
        self.folder = folder
        self.user = user
        self.lock = threading.Lock()
        self.codes = {}      # code -> (client_id, redirect_uri, challenge)
        self.refresh = {}    # refresh token -> client_id

    def refused(self):
        """The error every refresh grant gets now; none while grants are taken."""
        try:
            with open(os.path.join(self.folder, "refuse")) as f:
                return f.read().strip() or "invalid_grant"
        except FileNotFoundError:
            return None

    def note(self, entry):
        with self.lock, open(os.path.join(self.folder, "requests"), "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    state = None

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def refuse(self, error):
        number, text = AADSTS[error]
        self.answer(400, {"error": error, "error_description": text, "error_codes": [number]})

    def parts(self):
        url = urllib.parse.urlsplit(self.path)
        bits = url.path.strip("/").split("/")
        if len(bits) != 4 or bits[1:3] != ["oauth2", "v2.0"]:
            return None, None
        return bits[3], dict(urllib.parse.parse_qsl(url.query))

    def do_GET(self):
        what, query = self.parts()
        self.state.note({"path": urllib.parse.urlsplit(self.path).path, "query": query})
        if what != "authorize":
            self.answer(404, {})
            return
        redirect = query.get("redirect_uri", "")
        if not redirect.startswith("http://localhost:"):
            self.answer(400, {"error": "invalid_request"})
            return
        reply = {"state": query.get("state", "")}
        if (not query.get("client_id") or query.get("response_type") != "code"
                or query.get("code_challenge_method") != "S256" or not query.get("code_challenge")):
            reply["error"] = "invalid_request"
        else:
            code = "M.C-" + secrets.token_urlsafe(16)
            with self.state.lock:
                self.state.codes[code] = (query["client_id"], redirect, query["code_challenge"])
            reply["code"] = code
        self.send_response(302)
        self.send_header("Location", redirect + "?" + urllib.parse.urlencode(reply))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        what, _ = self.parts()
        length = int(self.headers.get("Content-Length", "0"))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
        entry = {"path": urllib.parse.urlsplit(self.path).path, "form": form}
        hold = os.path.join(self.state.folder, "hold")
        if form.get("grant_type") == "authorization_code" and os.path.exists(hold):
            self.state.note(dict(entry, held=True))
            while os.path.exists(hold):
                time.sleep(0.02)
        else:
            self.state.note(entry)
        if what != "token":
            self.answer(404, {})
            return
        client = form.get("client_id", "")
        grant = form.get("grant_type")
        with self.state.lock:
            if grant == "authorization_code":
                held = self.state.codes.pop(form.get("code", ""), None)
                verifier = form.get("code_verifier", "").encode()
                good = (held is not None and held[0] == client and held[1] == form.get("redirect_uri")
                        and b64url(hashlib.sha256(verifier).digest()) == held[2])
            elif grant == "refresh_token":
                refused = self.state.refused()
                if refused:
                    self.refuse(refused)
                    return
                given = form.get("refresh_token", "")
                # A used refresh token stays good, as the platform's do: the
                # new one of each answer replaces it only for a client that
                # keeps it.
                good = given in self.state.refresh and self.state.refresh[given] in (None, client) and client != ""
            else:
                self.refuse("invalid_request")
                return
            if not good:
                self.refuse("invalid_grant")
                return
            refresh = "M.R-" + secrets.token_urlsafe(24)
            self.state.refresh[refresh] = client
        address = self.state.user + "@" + os.environ.get("MS_DOMAIN", "localhost")
        claims = {"email": address, "preferred_username": address, "tid": "9188040d-6c67-4c5b-b112-36a304b66dad"}
        id_token = ".".join([b64url(b'{"alg":"none"}'), b64url(json.dumps(claims).encode()), ""])
        self.answer(200, {"token_type": "Bearer", "scope": form.get("scope", ""), "expires_in": 3600,
                          "access_token": "token-" + self.state.user, "refresh_token": refresh,
                          "id_token": id_token})


def serve(folder):
    Handler.state = State(folder, os.environ.get("MS_USER", "alice"))
    if os.environ.get("MS_REFRESH"):
        Handler.state.refresh[os.environ["MS_REFRESH"]] = None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ.get("MS_PORT", "0"))), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    server.serve_forever()


def browse(url):
    parts = urllib.parse.urlsplit(url)
    context = ssl.create_default_context(cafile=os.environ.get("SSL_CERT_FILE"))
    conn = http.client.HTTPSConnection(parts.hostname, parts.port, context=context, timeout=30)
    conn.request("GET", parts.path + "?" + parts.query)
    reply = conn.getresponse()
    reply.read()
    location = reply.getheader("Location")
    if reply.status != 302 or not location:
        print("no redirect", reply.status)
        return 1
    there = urllib.parse.urlsplit(location)
    page = http.client.HTTPConnection(there.hostname, there.port, timeout=30)
    page.request("GET", there.path + "?" + there.query)
    got = page.getresponse()
    print(location)
    print(got.status, got.read().decode(errors="replace"))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "browse":
        sys.exit(browse(sys.argv[2]))
    else:
        sys.exit("usage: ms_identity.py serve DIR | browse URL")
