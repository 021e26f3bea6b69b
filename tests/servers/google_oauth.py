#!/usr/bin/env python3
"""Google's OAuth token and revoke endpoints for tests, on loopback over HTTPS.

    google_oauth.py STATE.json CERT.pem KEY.pem

STATE.json names what this Google knows, and is read again for every request
(a test may change it between requests):

    {"clients": {"<client id>": {"secret": "...", "state": "ok"|"deleted"|"disabled"}},
     "grants": {"<refresh token>": "<client id>"},
     "revoke_status": 200}

POST /oauth/token answers as Google's token endpoint does: an unknown client
"invalid_client" (the OAuth client was not found), a wrong secret
"invalid_client" (Unauthorized), a deleted or disabled client
"deleted_client" or "disabled_client", a redirect that is no loopback address
"redirect_uri_mismatch"; an authorization code is always refused as
"invalid_grant"; a refresh token of the client is answered with an access
token, any other one "invalid_grant". POST /oauth/revoke forgets a known grant
(answering "revoke_status", 200 unless set), and answers 400 "invalid_token"
for any other. Every request's path and form fields go to STATE.json's
".log" file, one JSON line each. The port is printed on the first line of
standard output once the server listens on 127.0.0.1.
"""

import http.server
import json
import ssl
import sys
import urllib.parse

STATE, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]


def state():
    with open(STATE, encoding="utf-8") as f:
        return json.load(f)


def save(s):
    with open(STATE, "w", encoding="utf-8") as f:
        json.dump(s, f)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def client_refusal(self, s, form):
        client = s.get("clients", {}).get(form.get("client_id", ""))
        if client is None:
            return 401, {"error": "invalid_client", "error_description": "The OAuth client was not found."}
        if client.get("state") == "deleted":
            return 401, {"error": "deleted_client", "error_description": "The OAuth client was deleted."}
        if client.get("state") == "disabled":
            return 401, {"error": "disabled_client", "error_description": "The OAuth client was disabled."}
        if client.get("secret") != form.get("client_secret"):
            return 401, {"error": "invalid_client", "error_description": "Unauthorized"}
        return None

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode()
        form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        with open(STATE + ".log", "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": self.path, "form": form,
                                  "type": self.headers.get("Content-Type", "")}) + "\n")
        s = state()
        if self.path == "/oauth/token":
            refused = self.client_refusal(s, form)
            if refused:
                return self.answer(*refused)
            if form.get("grant_type") == "authorization_code":
                redirect = form.get("redirect_uri", "")
                if not redirect.startswith("http://127.0.0.1:") and not redirect.startswith("http://localhost:"):
                    return self.answer(400, {"error": "redirect_uri_mismatch"})
                return self.answer(400, {"error": "invalid_grant", "error_description": "Malformed auth code."})
            if form.get("grant_type") == "refresh_token":
                if s.get("grants", {}).get(form.get("refresh_token")) != form.get("client_id"):
                    return self.answer(400, {"error": "invalid_grant", "error_description": "Bad Request"})
                return self.answer(200, {"access_token": "ya29.stand-in", "expires_in": 3599,
                                         "token_type": "Bearer",
                                         "scope": "https://www.googleapis.com/auth/gmail.modify"})
            return self.answer(400, {"error": "unsupported_grant_type"})
        if self.path == "/oauth/revoke":
            token = form.get("token", "")
            if token not in s.get("grants", {}):
                return self.answer(400, {"error": "invalid_token", "error_description": "Token expired or revoked"})
            status = s.get("revoke_status", 200)
            if status == 200:
                del s["grants"][token]
                save(s)
                return self.answer(200, {})
            return self.answer(status, {"error": {"code": status, "message": "Backend Error",
                                                  "status": "UNAVAILABLE"}})
        return self.answer(404, {"error": "not_found"})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
