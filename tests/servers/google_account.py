#!/usr/bin/env python3
"""A loopback stand-in of Google for one Gmail account, over HTTPS.

    google_account.py serve DIR    # writes DIR/port once it listens on 127.0.0.1

It serves, on one port, what a Google sign-in and a first sync ask of
accounts.google.com, oauth2.googleapis.com and gmail.googleapis.com (a test
leads those names to loopback: tests/servers/dns.sh and names.sh). It uses
the certificate DIR/server.pem with key DIR/server.key (tests/servers/ca.sh)
and knows its clients and one person, from the environment: GOOGLE_CLIENT_ID
and GOOGLE_CLIENT_SECRET, GOOGLE_MORE_CLIENTS (a JSON object of further
client ids and their secrets), GOOGLE_ADDRESS (me@example.com by default);
GOOGLE_PORT is the port (any free one when unset).

  GET  /o/oauth2/v2/auth   the person agrees at once: 302 to redirect_uri with
       a new code, the state and the scope; error=invalid_request when the
       client is unknown, the redirect is no loopback address,
       response_type is not "code", the PKCE challenge or its S256 method is
       missing, or there is no state.
  POST /token              authorization_code: the code once, for its client
       (with the client's secret), redirect_uri and the verifier of its
       challenge (RFC 7636, S256): an access token and a new refresh token
       ("1//r3fresh-N"); refresh_token: one it gave to that client. Refusals
       are Google's: 400 invalid_grant, 401 invalid_client.
       While the file DIR/hold exists, an authorization_code request is held
       (written to DIR/requests with "held": true first) until the file is
       removed; then it is answered as usual.
  POST /revoke             forgets a refresh token it gave; 400 invalid_token
       otherwise.
  GET  /gmail/v1/users/me/{profile,labels,history,messages,settings/sendAs}
       the mailbox of the person with INBOX, SENT, TRASH and STARRED, for a
       Bearer token it gave; 401 otherwise. It holds the messages a test put
       in DIR/messages as ID.eml (the raw message, CRLF lines), labelled
       INBOX, or by the words of ID.labels beside it.
  GET  /gmail/v1/users/me/messages/ID?format=minimal|metadata|full|raw
       one message; the list answers rfc822msgid: searches and labelIds.
  POST /gmail/v1/users/me/messages/ID/modify and messages/batchModify
       add and remove labels; DIR/labels/ID holds a message's labels after
       each change, one a line.

Every request goes to DIR/requests as one JSON line: method, path, query and
form; every refresh token given goes to DIR/grants, one a line. Codes and tokens are made here for the test and are nobody's secrets.
"""
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class State:
    def __init__(self, folder):
        self.folder = folder
        self.clients = {}
        if os.environ.get("GOOGLE_CLIENT_ID"):
            self.clients[os.environ["GOOGLE_CLIENT_ID"]] = os.environ.get("GOOGLE_CLIENT_SECRET", "")
        self.clients.update(json.loads(os.environ.get("GOOGLE_MORE_CLIENTS", "{}")))
        self.address = os.environ.get("GOOGLE_ADDRESS", "me@example.com")
        self.lock = threading.Lock()
        self.codes = {}     # code -> (client id, redirect_uri, challenge)
        self.refresh = {}   # refresh token -> client id
        self.access = set()
        self.issued = 0
        self.labels = {}    # message id -> set of labels, once read from DIR/messages

    def messages(self):
        """id -> (raw bytes, labels) of every message in DIR/messages; call with the lock."""
        folder = os.path.join(self.folder, "messages")
        found = {}
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if not name.endswith(".eml"):
                continue
            mid = name[:-4]
            with open(os.path.join(folder, name), "rb") as f:
                raw = f.read()
            if mid not in self.labels:
                try:
                    with open(os.path.join(folder, mid + ".labels")) as f:
                        self.labels[mid] = set(f.read().split())
                except FileNotFoundError:
                    self.labels[mid] = {"INBOX"}
            found[mid] = (raw, self.labels[mid])
        return found

    def relabel(self, mid, add, remove):
        """Call with the lock."""
        self.labels[mid] = (self.labels[mid] | set(add)) - set(remove)
        os.makedirs(os.path.join(self.folder, "labels"), exist_ok=True)
        with open(os.path.join(self.folder, "labels", mid), "w") as f:
            f.write("".join(label + "\n" for label in sorted(self.labels[mid])))

    def note(self, entry):
        with self.lock, open(os.path.join(self.folder, "requests"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def held(self):
        return os.path.exists(os.path.join(self.folder, "hold"))


LABELS = [("INBOX", "INBOX"), ("SENT", "SENT"), ("TRASH", "TRASH"), ("STARRED", "STARRED")]


def header_of(raw):
    head = raw.split(b"\r\n\r\n", 1)[0].decode("utf-8", "replace")
    fields = []
    for line in head.split("\r\n"):
        if line[:1] in (" ", "\t") and fields:
            fields[-1]["value"] += " " + line.strip()
        elif ":" in line:
            name, value = line.split(":", 1)
            fields.append({"name": name, "value": value.strip()})
    return fields


def message_json(mid, raw, labels, form):
    out = {"id": mid, "threadId": "t" + mid, "labelIds": sorted(labels), "historyId": "100",
           "sizeEstimate": max(len(raw), 1)}
    if form == "minimal":
        return out
    out["internalDate"] = "1700000000000"
    if form == "raw":
        out["raw"] = b64url(raw)
        return out
    body = raw.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in raw else b""
    out["snippet"] = body[:100].decode("utf-8", "replace").replace("\r", " ").replace("\n", " ")
    out["payload"] = {"partId": "", "mimeType": "text/plain", "filename": "", "headers": header_of(raw)}
    if form == "full":
        out["payload"]["body"] = {"size": len(body), "data": b64url(body)}
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def oauth_error(self, status, error, description):
        self.answer(status, {"error": error, "error_description": description})

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        self.state.note({"method": "GET", "path": url.path, "query": query})
        if url.path == "/o/oauth2/v2/auth":
            return self.authorize(query)
        if url.path.startswith("/gmail/v1/users/me/"):
            return self.gmail(url.path[len("/gmail/v1/users/me/"):], query)
        self.answer(404, {"error": {"code": 404, "message": "Not Found"}})

    def authorize(self, query):
        redirect = query.get("redirect_uri", "")
        loopback = redirect.startswith("http://127.0.0.1:") or redirect.startswith("http://localhost:")
        if query.get("client_id") not in self.state.clients or not loopback:
            return self.answer(400, {"error": "invalid_request"})
        reply = {"state": query.get("state", "")}
        if (query.get("response_type") != "code" or query.get("code_challenge_method") != "S256"
                or not query.get("code_challenge") or not query.get("state")):
            reply["error"] = "invalid_request"
        else:
            code = "4/0c0de-" + secrets.token_urlsafe(16)
            with self.state.lock:
                self.state.codes[code] = (query["client_id"], redirect, query["code_challenge"])
            reply["code"] = code
            reply["scope"] = query.get("scope", "")
        self.send_response(302)
        self.send_header("Location", redirect + "?" + urllib.parse.urlencode(reply))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        self.posted = self.rfile.read(length)
        form = dict(urllib.parse.parse_qsl(self.posted.decode("utf-8", "replace"), keep_blank_values=True))
        entry = {"method": "POST", "path": url.path, "form": form}
        if url.path == "/token" and form.get("grant_type") == "authorization_code" and self.state.held():
            self.state.note(dict(entry, held=True))
            while self.state.held():
                time.sleep(0.02)
        else:
            self.state.note(entry)
        if url.path == "/token":
            return self.token(form)
        if url.path == "/revoke":
            with self.state.lock:
                known = self.state.refresh.pop(form.get("token", ""), None) is not None
            if not known:
                return self.oauth_error(400, "invalid_token", "Token expired or revoked")
            return self.answer(200, {})
        if url.path.startswith("/gmail/v1/users/me/"):
            return self.gmail(url.path[len("/gmail/v1/users/me/"):], {}, post=True)
        self.answer(404, {"error": {"code": 404, "message": "Not Found"}})

    def token(self, form):
        if form.get("client_id") not in self.state.clients:
            return self.oauth_error(401, "invalid_client", "The OAuth client was not found.")
        if form.get("client_secret") != self.state.clients[form["client_id"]]:
            return self.oauth_error(401, "invalid_client", "Unauthorized")
        grant = form.get("grant_type")
        with self.state.lock:
            if grant == "authorization_code":
                held = self.state.codes.pop(form.get("code", ""), None)
                verifier = form.get("code_verifier", "").encode()
                good = (held is not None and held[0] == form["client_id"] and held[1] == form.get("redirect_uri")
                        and b64url(hashlib.sha256(verifier).digest()) == held[2])
            elif grant == "refresh_token":
                good = self.state.refresh.get(form.get("refresh_token", "")) == form["client_id"]
            else:
                return self.oauth_error(400, "unsupported_grant_type", "Invalid grant_type")
            if not good:
                return self.oauth_error(400, "invalid_grant", "Bad Request")
            self.state.issued += 1
            access = f"ya29.stand-in-{self.state.issued}"
            self.state.access.add(access)
            body = {"access_token": access, "expires_in": 3599, "token_type": "Bearer",
                    "scope": "https://www.googleapis.com/auth/gmail.modify"}
            if grant == "authorization_code":
                refresh = f"1//r3fresh-{self.state.issued}-" + secrets.token_urlsafe(12)
                self.state.refresh[refresh] = form["client_id"]
                body["refresh_token"] = refresh
                with open(os.path.join(self.state.folder, "grants"), "a") as f:
                    f.write(refresh + "\n")
        self.answer(200, body)

    def gmail(self, rest, query, post=False):
        bearer = self.headers.get("Authorization", "")
        with self.state.lock:
            allowed = bearer.startswith("Bearer ") and bearer[7:] in self.state.access
        if not allowed:
            return self.answer(401, {"error": {"code": 401, "message": "Request had invalid authentication "
                                               "credentials.", "status": "UNAUTHENTICATED"}})
        with self.state.lock:
            held = self.state.messages()
        if post:
            try:
                body = json.loads(self.posted or b"{}")
            except ValueError:
                body = {}
            with self.state.lock:
                if rest == "messages/batchModify":
                    for mid in body.get("ids", []):
                        if mid in held:
                            self.state.relabel(mid, body.get("addLabelIds", []), body.get("removeLabelIds", []))
                    return self.answer(204, None)
                if rest.startswith("messages/") and rest.endswith("/modify") and rest[9:-7] in held:
                    mid = rest[9:-7]
                    self.state.relabel(mid, body.get("addLabelIds", []), body.get("removeLabelIds", []))
                    return self.answer(200, message_json(mid, held[mid][0], self.state.labels[mid], "minimal"))
            return self.answer(404, {"error": {"code": 404, "message": "Not Found"}})
        if rest.startswith("messages/") and rest[9:] in held:
            mid = rest[9:]
            raw, labels = held[mid]
            return self.answer(200, message_json(mid, raw, labels, query.get("format", "full")))
        if rest == "messages":
            wanted = query.get("q", "")
            listed = []
            for mid, (raw, labels) in held.items():
                if query.get("labelIds") and query["labelIds"] not in labels:
                    continue
                if wanted.startswith("rfc822msgid:"):
                    ids = [f["value"].strip("<>").lower() for f in header_of(raw) if f["name"].lower() == "message-id"]
                    if wanted[12:].strip("<>").lower() not in ids:
                        continue
                listed.append({"id": mid, "threadId": "t" + mid})
            return self.answer(200, {"messages": listed, "resultSizeEstimate": len(listed)} if listed else
                               {"resultSizeEstimate": 0})
        if rest == "profile":
            return self.answer(200, {"emailAddress": self.state.address, "messagesTotal": len(held),
                                     "threadsTotal": len(held), "historyId": "100"})
        if rest == "labels":
            return self.answer(200, {"labels": [{"id": i, "name": n, "type": "system"} for i, n in LABELS]})
        if rest.startswith("labels/"):
            for i, n in LABELS:
                if rest == "labels/" + i:
                    return self.answer(200, {"id": i, "name": n, "type": "system", "messagesTotal": 0,
                                             "messagesUnread": 0, "threadsTotal": 0, "threadsUnread": 0})
        if rest == "history":
            return self.answer(200, {"historyId": "100"})
        if rest == "drafts":
            return self.answer(200, {"resultSizeEstimate": 0})
        if rest == "settings/sendAs":
            return self.answer(200, {"sendAs": [{"sendAsEmail": self.state.address, "isPrimary": True,
                                                 "isDefault": True, "verificationStatus": "accepted"}]})
        self.answer(404, {"error": {"code": 404, "message": "Not Found"}})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that went away before its answer (a stopped sign-in) is
        # no fault of the stand-in's.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


def serve(folder):
    Handler.state = State(folder)
    server = Server(("127.0.0.1", int(os.environ.get("GOOGLE_PORT", "0"))), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        serve(sys.argv[2])
    else:
        sys.exit("usage: google_account.py serve DIR")
