#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 standing in for another server of a mesh, for
the tests of the client that calls one. It makes a P-256 key of its own and a
self-signed certificate of it, speaks TLS 1.3 only, writes the key as
unpadded base64url of its uncompressed point to DIR/key and then its port to
DIR/port, and serves until it is killed.

    tests/servers/mesh_peer.py DIR

Paths (N and C from the query):
  /echo           the request as JSON: method, target, host, content_type,
                  body, whether referer or user-agent came, the client's port
  /sized?n=N      N bytes with their length declared
  /chunked?n=N    N bytes in chunks, no length declared
  /declared?n=N   declares N bytes, then sends nothing for 10 seconds
  /cut            declares 100 bytes, sends 10 and closes the connection
  /slow           declares 10 bytes and sends one a second
  /late           waits 3 seconds before the head
  /status?c=C     status C with an empty body
"""
import base64
import datetime
import http.server
import json
import os
import ssl
import sys
import tempfile
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, length=None, chunked=False):
        self.send_response(status)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.flush()

    def answer(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        n = int(query.get("n", "0"))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path == "/echo":
            said = json.dumps({
                "method": self.command,
                "target": self.path,
                "host": self.headers.get("Host"),
                "content_type": self.headers.get("Content-Type"),
                "body": body.decode("utf-8", "replace"),
                "referer": "Referer" in self.headers,
                "user_agent": "User-Agent" in self.headers,
                "port": self.client_address[1],
            }).encode()
            self.head(200, len(said))
            self.wfile.write(said)
        elif url.path == "/sized":
            self.head(200, n)
            self.wfile.write(b"x" * n)
        elif url.path == "/chunked":
            self.head(200, chunked=True)
            sent = 0
            while sent < n:
                part = b"x" * min(1000, n - sent)
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                sent += len(part)
            self.wfile.write(b"0\r\n\r\n")
        elif url.path == "/declared":
            self.head(200, n)
            time.sleep(10)
            self.close_connection = True
        elif url.path == "/cut":
            self.head(200, 100)
            self.wfile.write(b"y" * 10)
            self.wfile.flush()
            self.close_connection = True
        elif url.path == "/slow":
            self.head(200, 10)
            for _ in range(10):
                self.wfile.write(b"z")
                self.wfile.flush()
                time.sleep(1)
        elif url.path == "/late":
            time.sleep(3)
            self.head(204, 0)
        elif url.path == "/status":
            self.head(int(query.get("c", "200")), 0)
        else:
            self.head(404, 0)
        self.wfile.flush()

    do_GET = answer
    do_POST = answer
    do_DELETE = answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up are part of the tests


def certified(folder):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "peer")])
    now = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now)
        .not_valid_after(now + datetime.timedelta(days=30))
        .sign(key, hashes.SHA256())
    )
    cert_path = os.path.join(folder, "cert.pem")
    key_path = os.path.join(folder, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    point = key.public_key().public_bytes(serialization.Encoding.X962,
                                          serialization.PublicFormat.UncompressedPoint)
    return cert_path, key_path, base64.urlsafe_b64encode(point).rstrip(b"=").decode()


def main():
    folder = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        cert_path, key_path, key_text = certified(scratch)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.load_cert_chain(cert_path, key_path)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(folder, "key.tmp"), "w") as f:
        f.write(key_text)
    os.rename(os.path.join(folder, "key.tmp"), os.path.join(folder, "key"))
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
