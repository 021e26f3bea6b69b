#!/usr/bin/env python3
"""A loopback stand-in of the tunnel service's HTTP API for the tests.

    tunnel_service.py serve DIR

Listens on 127.0.0.1 (any free port) over HTTPS with DIR/server.pem and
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
(30 by default). Every request is appended to DIR/requests.jsonl as one
JSON line: method, path, headers (names in lower case), body, and the
application protocol of its connection ("alpn").
"""
import datetime
import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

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
        self.script_mtime = None
        self.faults_taken = 0
        self.issuer = Issuer(os.path.join(folder, "issuer"))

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

    def log(self, entry):
        with self.lock:
            with open(os.path.join(self.folder, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")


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
        self.route(method, body, script)

    def route(self, method, body, script):
        parts = self.path.split("?")[0].split("/")
        if method == "POST" and self.path == "/api/tunnel":
            with self.state.lock:
                self.state.count += 1
                n = self.state.count
            tid = "tunnel-%d" % n
            tunnel = {"token": "token-%d-%s" % (n, os.urandom(8).hex()), "hostname": tid + ".tunnel.test",
                      "certificate": None, "cid": None}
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
                cert, chain, expiry = tunnel["certificate"]
                self.answer(200, {"id": tunnel["cid"], "state": {"type": "ready", "certificate": cert,
                                                                 "chain": chain, "expiry": expiry}})
                return
        self.answer(404, error_body("NotFound", "no such route"))

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


def serve(folder):
    Handler.state = State(folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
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
    if len(sys.argv) != 3 or sys.argv[1] != "serve":
        sys.exit("usage: tunnel_service.py serve DIR")
    serve(sys.argv[2])
