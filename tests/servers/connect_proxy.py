#!/usr/bin/env python3
"""A plain HTTP proxy on loopback that only tunnels: CONNECT host:port.

    connect_proxy.py DIR

Listens on 127.0.0.1 (any free port) and writes DIR/port once it does. Each
CONNECT is appended to DIR/connects.jsonl ({"target": "host:port",
"authorization": the Proxy-Authorization value or null}); when the
environment's PROXY_AUTHORIZATION is set, a CONNECT without that exact value
is answered 407. Then 200 and the bytes are relayed both ways until either
side closes. Any other method is answered 405. When DIR/server.pem and
DIR/server.key exist (from tests/servers/ca.sh) it is an https:// proxy:
each connection to it is TLS with that certificate.
"""
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading

lock = threading.Lock()


class Handler(socketserver.StreamRequestHandler):
    def setup(self):
        if self.server.context is not None:
            self.request = self.server.context.wrap_socket(self.request, server_side=True)
        super().setup()

    def handle(self):
        line = self.rfile.readline(8192).decode("latin-1").strip()
        headers = {}
        while True:
            h = self.rfile.readline(8192).decode("latin-1")
            if h in ("\r\n", "\n", ""):
                break
            name, _, value = h.partition(":")
            headers[name.strip().lower()] = value.strip()
        parts = line.split()
        if len(parts) != 3 or parts[0] != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n")
            return
        target = parts[1]
        auth = headers.get("proxy-authorization")
        with lock:
            with open(os.path.join(self.server.folder, "connects.jsonl"), "a") as f:
                f.write(json.dumps({"target": target, "authorization": auth}) + "\n")
        wanted = os.environ.get("PROXY_AUTHORIZATION")
        if wanted and auth != wanted:
            self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\ncontent-length: 0\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), 5)
        except OSError:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n")
            return
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        client = self.connection
        with upstream:
            while True:
                pending = isinstance(client, ssl.SSLSocket) and client.pending() > 0
                ready = [client] if pending else select.select([client, upstream], [], [], 30)[0]
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(folder):
    server = Server(("127.0.0.1", 0), Handler)
    server.folder = folder
    server.context = None
    pem, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    if os.path.exists(pem) and os.path.exists(key):
        server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.context.load_cert_chain(pem, key)
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: connect_proxy.py DIR")
    main(sys.argv[1])
