#!/usr/bin/env python3
"""A loopback stand-in of the tunnel service's HTTP API for the tests.

    tunnel_service.py serve DIR [--port N]

Listens on 127.0.0.1 (any free port, or N) over HTTPS with DIR/server.pem and
DIR/server.key (from tests/servers/ca.sh), and offers the application
protocols "h2" and "http/1.1", so a client that offered h2 would be given it.
Once it listens it writes DIR/port. It issues tunnel certificates from an
authority of its own, made at start in DIR/issuer/ (ca.pem, ca.key).

    POST /api/tunnel                    {"tunnel": TUNNEL, "token": TOKEN}
    POST /api/tunnel/ID/certificate     {"id": CID, "state": {"type": "issuing"}}
         body {"csr": PEM}; the request is signed at once
    GET  /api/tunnel/ID/certificate     {"id": CID, "state": {"type": "ready",
                                         "certificate": PEM, "chain": PEM,
                                         "expiry": RFC3339}}

TUNNEL is {"id": "tunnel-N", "hostname": "tunnel-N.tunnel.test", "state":
"offline"}. The certificate routes take the tunnel's token as a bearer:
without it, 401 {"_tag": "Unauthorized", ...}; an unknown tunnel is 404
{"_tag": "NotFound", "message": "no such tunnel"}; fetching before any
request was bound is 404 {"_tag": "NotFound", "message": "no certificate"}.

DIR/script.json, read again for every request, may hold "faults": a list of
misbehaviours taken one per request, in order, by the requests after the
file was last changed (the count starts again whenever it changes):

  {"status": N, "body": TEXT, "retry_after": V}  that answer (no Retry-After
                                                  header when V is null)
  {"reset": true}     reads the request, then resets the connection unanswered
  {"slow": SECONDS}   waits that long, then answers as usual
  {"pass": true}      answers as usual

and "certificate": {"days": N} for the validity of issued certificates
(30 by default); with "renew": true beside it, the first GET of a tunnel's
certificate after the file last changed answers a certificate newly signed
for the same request (with the days then in force), as a renewal would. Every request is appended to DIR/requests.jsonl as one
JSON line: method, path, headers (names in lower case), body, and the
application protocol of its connection ("alpn").

The bridge: GET /api/tunnel/ID/connect as a WebSocket upgrade (after the
faults above, so a fault's status refuses the upgrade). It agrees on the
subprotocol "orlun" when the client asks for it, and answers the client's
"attach" with "attached" ({"session": "session-N", the attach's routes,
"heartbeat_ms", "idle_timeout_ms"}), a service "ping" every "ping_ms", and a
"pong" to each client "ping". Its script is "bridge" in DIR/script.json,
read at each upgrade:

  "subprotocol": NAME or null  answer naming NAME, or naming none (null)
  "upgrade_delay_ms": N        wait before answering the upgrade
  "attach_error": CODE         refuse the attach with that code, then close
  "attach_delay_ms": N         wait before answering the attach
  "heartbeat_ms", "idle_timeout_ms"   the values of "attached" (1000, 30000)
  "ping_ms": N                 the period of the service's pings (1000; 0: none)
  "pong": false                leave the client's pings unanswered
  "end_after_upgrade": true    end the connection (TLS closing alert) right after the upgrade
  "drop_after_ms": N           reset the connection that long after attached

A test drives an attached bridge by files DIR/bridge-commands/NAME.json
(taken in name order, one JSON object each, written whole by a rename):

  {"do": "open", "conn": N, "sni": NAME, "peer": "ADDR:PORT", "alpn": ""}
  {"do": "data", "conn": N, "data": BASE64}   a data frame for N
  {"do": "end", "conn": N}   {"do": "reset", "conn": N, "code": CODE}
  {"do": "drain", "reason": TEXT}   {"do": "drop"}   (reset the connection)
  {"do": "close", "code": N, "reason": TEXT}   a WebSocket close

and reads what happened in DIR/bridge.jsonl, one JSON line each:
{"event": "upgrade", "tunnel": ID, "protocol": the agreed one or null,
"names": the request's header names as written, in order},
{"event": "message", "message": a control message of the client},
{"event": "data", "conn": N, "data": BASE64} (a data frame of the client),
{"event": "short_frame", "size": N}, {"event": "closed"}.

The public side, on the same port: each connection's TLS ClientHello is read
without being taken off the socket (the stand-in never ends a visitor's TLS).
A server name that is a tunnel's host name or one label under it makes the
connection a visitor of that tunnel: it is announced on the tunnel's attached
bridge as an "open" {conn, peer "127.0.0.1:PORT", sni, alpn (the first
protocol the visitor offered, or "")}, and its raw bytes travel as data
frames both ways; the visitor's end of sending is an "end", a failure of its
socket a "reset" ("peer_reset"); the client's "end" ends the visitor's
receiving side, its "reset" or the bridge's going resets the visitor. Any
other name under "tunnel.test", or a tunnel with no bridge attached, closes
the connection at once. Every other name (or none) is the API's. The
bridge log also gets {"event": "visitor", "conn": N, "tunnel": ID, "sni",
"alpn"}, {"event": "visitor_refused", "sni": NAME}, {"event": "visitor_end",
"conn": N, "by": "visitor"|"client"} and {"event": "visitor_reset", "conn":
N, "by": "visitor"|"client"|"bridge"}.
"""
import base64
import collections
import datetime
import select
import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

from websockets.datastructures import Headers
from websockets.exceptions import InvalidState
from websockets.frames import OP_BINARY, OP_CONT, OP_TEXT
from websockets.http11 import Request
from websockets.server import ServerConnection

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


class Issuer:
    """The stand-in's own certificate authority for tunnel certificates."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tunnel stand-in authority")])
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=60))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(self.key, hashes.SHA256())
        )
        self.pem = self.cert.public_bytes(serialization.Encoding.PEM).decode()
        with open(os.path.join(folder, "ca.pem"), "w") as f:
            f.write(self.pem)
        with open(os.path.join(folder, "ca.key"), "wb") as f:
            f.write(self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))

    def sign(self, csr_pem, hostname, days):
        csr = x509.load_pem_x509_csr(csr_pem.encode())
        if not csr.is_signature_valid:
            raise ValueError("the request's signature does not check")
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        expiry = now + datetime.timedelta(days=days)
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, hostname)]))
            .issuer_name(self.cert.subject)
            .public_key(csr.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(expiry)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(hostname), x509.DNSName("*." + hostname)]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(self.key, hashes.SHA256())
        )
        return (cert.public_bytes(serialization.Encoding.PEM).decode(), self.pem,
                expiry.strftime("%Y-%m-%dT%H:%M:%SZ"))


class State:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.tunnels = {}  # id -> {"token", "hostname", "certificate"}
        self.count = 0
        self.sessions = 0
        self.script_mtime = None
        self.faults_taken = 0
        self.issuer = Issuer(os.path.join(folder, "issuer"))
        self.bridges = {}  # tunnel id -> the Bridge attached for it
        self.visitors = 0

    def attach(self, tunnel_id, bridge):
        with self.lock:
            self.bridges[tunnel_id] = bridge

    def detach(self, tunnel_id, bridge):
        with self.lock:
            if self.bridges.get(tunnel_id) is bridge:
                del self.bridges[tunnel_id]

    def tunnel_of(self, name):
        """The id of the tunnel whose host name is NAME or one label above it, if any."""
        name = name.lower().rstrip(".")
        with self.lock:
            for tid, tunnel in self.tunnels.items():
                host = tunnel["hostname"]
                if name == host or (name.endswith("." + host) and "." not in name[:-len(host) - 1]):
                    return tid
        return None

    def next_visitor(self):
        with self.lock:
            self.visitors += 1
            return self.visitors

    def script(self):
        path = os.path.join(self.folder, "script.json")
        try:
            mtime = os.stat(path).st_mtime_ns
            with open(path) as f:
                script = json.load(f)
        except (OSError, ValueError):
            return {}, None
        return script, mtime

    def next_fault(self):
        """The misbehaviour of this request, if any, and the script."""
        with self.lock:
            script, mtime = self.script()
            if mtime != self.script_mtime:
                self.script_mtime = mtime
                self.faults_taken = 0
            faults = script.get("faults", [])
            fault = None
            if self.faults_taken < len(faults):
                fault = faults[self.faults_taken]
                self.faults_taken += 1
            return fault, script

    def log(self, entry, name="requests.jsonl"):
        with self.lock:
            with open(os.path.join(self.folder, name), "a") as f:
                f.write(json.dumps(entry, separators=(",", ":")) + "\n")

    def next_session(self):
        with self.lock:
            self.sessions += 1
            return "session-%d" % self.sessions

    def take_command(self):
        """The oldest command for the bridge, claimed so no other bridge takes it."""
        folder = os.path.join(self.folder, "bridge-commands")
        try:
            names = sorted(n for n in os.listdir(folder) if n.endswith(".json"))
        except OSError:
            return None
        for name in names:
            claimed = os.path.join(folder, name + ".taken")
            try:
                os.rename(os.path.join(folder, name), claimed)
            except OSError:
                continue
            try:
                with open(claimed) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None
            finally:
                os.unlink(claimed)
        return None


def error_body(tag, message):
    return {"_tag": tag, "message": message}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set by main

    def setup(self):
        self.request = self.server.context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, fmt, *args):
        sys.stderr.write("tunnel stand-in: " + (fmt % args) + "\n")

    def answer(self, status, obj=None, text=None, headers=()):
        body = (text if text is not None else json.dumps(obj)).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self, method):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        self.state.log({
            "method": method,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
            "alpn": self.request.selected_alpn_protocol(),
        })
        fault, script = self.state.next_fault()
        if fault and fault.get("reset"):
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.request.close()
            return
        if fault and "slow" in fault:
            time.sleep(fault["slow"])
        if fault and "status" in fault:
            headers = []
            if fault.get("retry_after") is not None:
                headers.append(("retry-after", str(fault["retry_after"])))
            self.answer(fault["status"], text=fault.get("body", ""), headers=headers)
            return
        if method == "GET" and self.headers.get("upgrade", "").lower() == "websocket":
            parts = self.path.split("?")[0].split("/")
            if len(parts) == 5 and parts[:3] == ["", "api", "tunnel"] and parts[4] == "connect":
                Bridge(self, parts[3], script.get("bridge", {})).run()
                return
        self.route(method, body, script)

    def route(self, method, body, script):
        parts = self.path.split("?")[0].split("/")
        if method == "POST" and self.path == "/api/tunnel":
            with self.state.lock:
                self.state.count += 1
                n = self.state.count
            tid = "tunnel-%d" % n
            tunnel = {"token": "token-%d-%s" % (n, os.urandom(8).hex()), "hostname": tid + ".tunnel.test",
                      "certificate": None, "cid": None, "csr": None, "signed_for": None}
            with self.state.lock:
                self.state.tunnels[tid] = tunnel
            self.answer(200, {"tunnel": {"id": tid, "hostname": tunnel["hostname"], "state": "offline"},
                              "token": tunnel["token"]})
            return
        if len(parts) == 5 and parts[:3] == ["", "api", "tunnel"] and parts[4] == "certificate":
            tunnel = self.state.tunnels.get(parts[3])
            if tunnel is None:
                self.answer(404, error_body("NotFound", "no such tunnel"))
                return
            if self.headers.get("authorization") != "Bearer " + tunnel["token"]:
                self.answer(401, error_body("Unauthorized", "the tunnel's token is wanted"))
                return
            if method == "POST":
                try:
                    csr = json.loads(body)["csr"]
                    days = script.get("certificate", {}).get("days", 30)
                    tunnel["certificate"] = self.state.issuer.sign(csr, tunnel["hostname"], days)
                    tunnel["csr"] = csr
                    tunnel["signed_for"] = self.state.script()[1]
                except (ValueError, KeyError, TypeError) as e:
                    self.answer(400, error_body("BadRequest", str(e)))
                    return
                tunnel["cid"] = "cert-" + parts[3]
                self.answer(200, {"id": tunnel["cid"], "state": {"type": "issuing"}})
                return
            if method == "GET":
                if tunnel["certificate"] is None:
                    self.answer(404, error_body("NotFound", "no certificate"))
                    return
                asked = script.get("certificate", {})
                mtime = self.state.script()[1]
                if asked.get("renew") and tunnel["signed_for"] != mtime:
                    tunnel["certificate"] = self.state.issuer.sign(tunnel["csr"], tunnel["hostname"],
                                                                   asked.get("days", 30))
                    tunnel["signed_for"] = mtime
                cert, chain, expiry = tunnel["certificate"]
                self.answer(200, {"id": tunnel["cid"], "state": {"type": "ready", "certificate": cert,
                                                                 "chain": chain, "expiry": expiry}})
                return
        self.answer(404, error_body("NotFound", "no such route"))

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


class Bridge:
    """One bridge connection, from its upgrade to its end, on the handler's thread."""

    def __init__(self, handler, tunnel_id, script):
        self.handler = handler
        self.sock = handler.request
        self.state = handler.state
        self.tunnel_id = tunnel_id
        self.script = script
        self.ws = ServerConnection(subprotocols=["orlun"], max_size=None)
        self.attached = None
        self.fragments = None
        self.next_ping = None
        self.drop_at = None
        # What visitor threads give the bridge to send: only this thread
        # writes to the WebSocket, woken through the pair.
        self.outbox = collections.deque()
        self.wake_r, self.wake_w = socket.socketpair()
        self.visitors = {}  # conn -> Visitor
        self.visitors_lock = threading.Lock()

    def event(self, entry):
        self.state.log(entry, "bridge.jsonl")

    def flush(self):
        for data in self.ws.data_to_send():
            if data:
                self.sock.sendall(data)

    def send(self, obj):
        self.ws.send_text(json.dumps(obj, separators=(",", ":")).encode())
        self.flush()

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    # The visitors' side, called from their threads.
    def post(self, kind, payload):
        self.outbox.append((kind, payload))
        try:
            self.wake_w.send(b"x")
        except OSError:
            pass

    def add_visitor(self, visitor):
        """Announces VISITOR on this bridge; false when the bridge is no longer attached."""
        with self.visitors_lock:
            if self.attached is None or self.visitors is None:
                return False
            self.visitors[visitor.conn] = visitor
        self.post("text", {"type": "open", "conn": visitor.conn, "peer": visitor.peer, "sni": visitor.sni,
                           "alpn": visitor.alpn})
        return True

    def forget_visitor(self, conn):
        with self.visitors_lock:
            if self.visitors is not None:
                self.visitors.pop(conn, None)

    def visitor(self, conn):
        with self.visitors_lock:
            return (self.visitors or {}).get(conn)

    def send_outbox(self):
        while self.outbox:
            kind, payload = self.outbox.popleft()
            if self.ws.state.name != "OPEN":
                continue
            if kind == "text":
                self.send(payload)
            else:
                self.ws.send_binary(payload)
                self.flush()

    def gone(self):
        """The bridge is over: its visitors are reset and it is no longer the tunnel's."""
        self.state.detach(self.tunnel_id, self)
        with self.visitors_lock:
            visitors, self.visitors = self.visitors, None
        for v in visitors.values():
            v.reset("bridge")
        self.wake_r.close()
        self.wake_w.close()

    def run(self):
        handler = self.handler
        handler.close_connection = True
        time.sleep(self.script.get("upgrade_delay_ms", 0) / 1000)
        request = Request(handler.path, Headers(handler.headers.items()))
        response = self.ws.accept(request)
        if response.status_code == 101 and "subprotocol" in self.script:
            del response.headers["Sec-WebSocket-Protocol"]
            if self.script["subprotocol"] is not None:
                response.headers["Sec-WebSocket-Protocol"] = self.script["subprotocol"]
        self.ws.send_response(response)
        self.flush()
        if response.status_code != 101:
            return
        # The request was read by the HTTP server: the connection's reader
        # starts at the first frame.
        self.ws.parser = self.ws.parse()
        next(self.ws.parser)
        self.event({"event": "upgrade", "tunnel": self.tunnel_id,
                    "protocol": response.headers.get("Sec-WebSocket-Protocol"),
                    "names": list(handler.headers.keys())})
        if self.script.get("end_after_upgrade"):
            self.sock.unwrap().close()
            self.gone()
            self.event({"event": "closed"})
            return
        try:
            self.serve()
        except (OSError, InvalidState):
            pass
        self.gone()
        self.event({"event": "closed"})

    def serve(self):
        while True:
            if self.ws.state.name == "CLOSED" or self.sock.fileno() < 0:
                return
            ready = self.sock.pending() > 0
            if not ready:
                readable = select.select([self.sock, self.wake_r], [], [], 0.02)[0]
                if self.wake_r in readable:
                    self.wake_r.recv(4096)
                ready = self.sock in readable
            if self.attached and self.ws.state.name == "OPEN":
                self.send_outbox()
            if ready:
                data = self.sock.recv(65536)
                if data:
                    self.ws.receive_data(data)
                else:
                    self.ws.receive_eof()
                for frame in self.ws.events_received():
                    self.frame(frame)
                self.flush()
                if not data:
                    return
            now = time.monotonic()
            if self.attached and self.ws.state.name == "OPEN":
                if self.drop_at is not None and now >= self.drop_at:
                    self.reset()
                    return
                if self.next_ping is not None and now >= self.next_ping:
                    self.send({"type": "ping", "time_sent": int(time.time() * 1000)})
                    self.next_ping = now + self.script.get("ping_ms", 1000) / 1000
                command = self.state.take_command()
                if command is not None and not self.command(command):
                    return

    def frame(self, frame):
        if frame.opcode in (OP_TEXT, OP_BINARY):
            self.fragments = (frame.opcode, bytearray(frame.data))
        elif frame.opcode is OP_CONT and self.fragments:
            self.fragments[1].extend(frame.data)
        else:
            return
        if not frame.fin:
            return
        opcode, data = self.fragments
        self.fragments = None
        if opcode is OP_BINARY:
            if len(data) < 4:
                self.event({"event": "short_frame", "size": len(data)})
                return
            conn = int.from_bytes(data[:4], "big")
            self.event({"event": "data", "conn": conn, "data": base64.b64encode(bytes(data[4:])).decode()})
            visitor = self.visitor(conn)
            if visitor is not None:
                visitor.deliver(bytes(data[4:]))
            return
        try:
            message = json.loads(data.decode())
        except ValueError:
            message = {"unreadable": data.decode("utf-8", "replace")}
        self.event({"event": "message", "message": message})
        kind = message.get("type") if isinstance(message, dict) else None
        if kind == "attach" and not self.attached:
            time.sleep(self.script.get("attach_delay_ms", 0) / 1000)
            if "attach_error" in self.script:
                self.send({"type": "attach_error", "code": self.script["attach_error"]})
                self.ws.send_close(1000, "attach refused")
                self.flush()
                return
            self.attached = self.state.next_session()
            self.state.attach(self.tunnel_id, self)
            self.send({"type": "attached", "session": self.attached, "routes": message.get("routes", []),
                       "heartbeat_ms": self.script.get("heartbeat_ms", 1000),
                       "idle_timeout_ms": self.script.get("idle_timeout_ms", 30000)})
            now = time.monotonic()
            if self.script.get("ping_ms", 1000) > 0:
                self.next_ping = now + self.script.get("ping_ms", 1000) / 1000
            if "drop_after_ms" in self.script:
                self.drop_at = now + self.script["drop_after_ms"] / 1000
        elif kind == "ping" and self.script.get("pong", True):
            self.send({"type": "pong", "time_sent": message.get("time_sent", 0)})
        elif kind in ("end", "reset") and isinstance(message.get("conn"), int):
            visitor = self.visitor(message["conn"])
            if visitor is not None:
                if kind == "end":
                    visitor.client_ended()
                else:
                    visitor.reset("client")

    def command(self, c):
        """Carries out one test command; false when the bridge is gone after it."""
        do = c.get("do")
        if do == "open":
            self.send({"type": "open", "conn": c["conn"], "peer": c.get("peer", "203.0.113.9:50000"),
                       "sni": c["sni"], "alpn": c.get("alpn", "")})
        elif do == "data":
            self.ws.send_binary(c["conn"].to_bytes(4, "big") + base64.b64decode(c["data"]))
            self.flush()
        elif do == "end":
            self.send({"type": "end", "conn": c["conn"]})
        elif do == "reset":
            self.send({"type": "reset", "conn": c["conn"], "code": c.get("code", "peer_reset")})
        elif do == "drain":
            self.send({"type": "drain", "reason": c.get("reason", "maintenance")})
        elif do == "close":
            self.ws.send_close(c.get("code", 1000), c.get("reason", ""))
            self.flush()
        elif do == "drop":
            self.reset()
            return False
        return True


def client_hello(sock, limit=10.0):
    """The server name and first offered application protocol of the TLS
    ClientHello waiting on SOCK, read without taking it off the socket:
    (name or None, protocol or ""), or None when the bytes are no ClientHello."""
    deadline = time.monotonic() + limit
    while True:
        data = sock.recv(16389, socket.MSG_PEEK)
        if not data:
            return None
        if data[0] != 0x16:
            return None
        if len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"):
            break
        if time.monotonic() > deadline:
            return None
        time.sleep(0.002)
    body = data[5:5 + int.from_bytes(data[3:5], "big")]
    try:
        if body[0] != 1:
            return None
        at = 4 + 2 + 32
        at += 1 + body[at]                                    # session id
        at += 2 + int.from_bytes(body[at:at + 2], "big")      # cipher suites
        at += 1 + body[at]                                    # compression methods
        end = at + 2 + int.from_bytes(body[at:at + 2], "big")
        at += 2
        name, alpn = None, ""
        while at + 4 <= end:
            kind = int.from_bytes(body[at:at + 2], "big")
            size = int.from_bytes(body[at + 2:at + 4], "big")
            ext = body[at + 4:at + 4 + size]
            at += 4 + size
            if kind == 0 and len(ext) >= 5 and ext[2] == 0:
                name = ext[5:5 + int.from_bytes(ext[3:5], "big")].decode("ascii", "replace")
            elif kind == 16 and len(ext) >= 3:
                alpn = ext[3:3 + ext[2]].decode("ascii", "replace")
        return name, alpn
    except IndexError:
        return None


class Visitor:
    """A connection of the public side relayed over a tunnel's bridge, its
    bytes untouched. Its own thread reads the visitor; the bridge's thread
    writes to it."""

    def __init__(self, state, sock, address, sni, alpn):
        self.state = state
        self.sock = sock
        self.peer = "%s:%d" % address
        self.sni = sni
        self.alpn = alpn
        self.conn = state.next_visitor()
        self.bridge = None
        self.lock = threading.Lock()
        self.sent_end = False      # the visitor finished sending
        self.received_end = False  # the client finished sending
        self.reset_by = None       # who asked for a reset, once asked

    def run(self):
        tid = self.state.tunnel_of(self.sni)
        with self.state.lock:
            bridge = self.state.bridges.get(tid) if tid else None
        if bridge is None or not bridge.add_visitor(self):
            self.state.log({"event": "visitor_refused", "sni": self.sni}, "bridge.jsonl")
            self.sock.close()
            return
        self.bridge = bridge
        self.state.log({"event": "visitor", "conn": self.conn, "tunnel": tid, "sni": self.sni, "alpn": self.alpn},
                       "bridge.jsonl")
        try:
            self.relay()
        finally:
            bridge.forget_visitor(self.conn)
            self.close()

    def relay(self):
        while True:
            with self.lock:
                if self.reset_by is not None:
                    return
                if self.sent_end and self.received_end:
                    return
            if self.sent_end:
                time.sleep(0.02)
                continue
            if not select.select([self.sock], [], [], 0.02)[0]:
                continue
            try:
                data = self.sock.recv(65536)
            except OSError:
                self.event("visitor_reset", "visitor")
                self.bridge.post("text", {"type": "reset", "conn": self.conn, "code": "peer_reset"})
                with self.lock:
                    self.reset_by = self.reset_by or "visitor"
                return
            if data:
                self.bridge.post("binary", self.conn.to_bytes(4, "big") + data)
            else:
                self.event("visitor_end", "visitor")
                self.bridge.post("text", {"type": "end", "conn": self.conn})
                with self.lock:
                    self.sent_end = True

    def event(self, name, by):
        self.state.log({"event": name, "conn": self.conn, "by": by}, "bridge.jsonl")

    # From the bridge's thread.
    def deliver(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def client_ended(self):
        self.event("visitor_end", "client")
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        with self.lock:
            self.received_end = True

    def reset(self, by):
        with self.lock:
            if self.reset_by is not None:
                return
            self.reset_by = by
        self.event("visitor_reset", by)

    def close(self):
        """On the visitor's thread alone, so no read is running on the socket."""
        with self.lock:
            abort = self.reset_by is not None and self.reset_by != "visitor"
        if abort:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


class PublicServer(http.server.ThreadingHTTPServer):
    """The API and the public side on one port, told apart by the TLS server name."""

    daemon_threads = True
    state = None

    def finish_request(self, request, client_address):
        try:
            hello = client_hello(request)
        except OSError:
            return
        name = hello[0] if hello else None
        if name and name.lower().rstrip(".").endswith(".tunnel.test"):
            Visitor(self.state, request, client_address, name, hello[1]).run()
            return
        Handler(request, client_address, self)


def serve(folder, port=0):
    Handler.state = State(folder)
    PublicServer.state = Handler.state
    PublicServer.allow_reuse_address = True
    server = PublicServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    context.set_alpn_protocols(["h2", "http/1.1"])
    server.context = context
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    server.serve_forever()


if __name__ == "__main__":
    args = sys.argv[1:]
    chosen = 0
    if len(args) == 4 and args[2] == "--port" and args[3].isdigit():
        chosen = int(args[3])
        args = args[:2]
    if len(args) != 2 or args[0] != "serve":
        sys.exit("usage: tunnel_service.py serve DIR [--port N]")
    serve(args[1], chosen)
