#!/usr/bin/env python3
"""An HTTPS server of pictures and not-pictures on 127.0.0.1, for the tests
of a client that fetches remote pictures. It prints its port on the first
line of standard output and serves until it is killed.

    tests/servers/pictures.py CERT KEY

Paths:
  /png-as-text      PNG bytes sent as text/plain
  /svg              an SVG document sent as image/svg+xml
  /webp, /riff11    a 12-byte RIFF....WEBP body, an 11-byte RIFF body
  /exact, /over     a PNG of exactly 5 MiB, and one byte more (declared)
  /over-chunked     5 MiB and one byte with no declared length
  /hop/N            redirects N times (to /hop/N-1 on the host named by the
                    query key "via", or this host), then /png-as-text
  /to-http          redirects to an http link
  /slow             sends its head, then its body a byte a second
  /count            how many requests every path had, as text
"""
import http.server
import ssl
import sys
import threading
import time
import urllib.parse

PNG = b"\x89PNG\r\n\x1a\n" + b"picture bytes"
LIMIT = 5 * 1024 * 1024
asked = {}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", ctype="application/octet-stream", headers=(), chunked=False):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        for name, value in headers:
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if chunked:
            step = 65536
            for i in range(0, len(body), step):
                part = body[i:i + step]
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        with lock:
            asked[url.path] = asked.get(url.path, 0) + 1
        host = self.headers.get("Host", "")
        path = url.path
        if path == "/png-as-text":
            self.send(200, PNG, "text/plain")
        elif path == "/svg":
            self.send(200, b'<svg xmlns="http://www.w3.org/2000/svg"/>', "image/svg+xml")
        elif path == "/webp":
            self.send(200, b"RIFF\x00\x00\x00\x00WEBP", "image/webp")
        elif path == "/riff11":
            self.send(200, b"RIFF\x00\x00\x00\x00WEB", "image/webp")
        elif path == "/exact":
            self.send(200, PNG + b"\0" * (LIMIT - len(PNG)), "image/png")
        elif path == "/over":
            self.send(200, PNG + b"\0" * (LIMIT + 1 - len(PNG)), "image/png")
        elif path == "/over-chunked":
            self.send(200, PNG + b"\0" * (LIMIT + 1 - len(PNG)), "image/png", chunked=True)
        elif path.startswith("/hop/"):
            n = int(path[len("/hop/"):])
            via = query.get("via", host)
            target = f"https://{via}/hop/{n - 1}" if n > 1 else f"https://{via}/png-as-text"
            if n > 1 and "via" in query:
                target += "?via=" + urllib.parse.quote(via)
            self.send(302, b"", "text/plain", headers=[("Location", target)])
        elif path == "/to-http":
            self.send(302, b"", "text/plain", headers=[("Location", f"http://{host}/png-as-text")])
        elif path == "/slow":
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(PNG)))
            self.end_headers()
            self.wfile.flush()
            try:
                for b in PNG:
                    time.sleep(1)
                    self.wfile.write(bytes([b]))
                    self.wfile.flush()
            except OSError:
                pass
        elif path == "/count":
            with lock:
                text = "".join(f"{k} {v}\n" for k, v in sorted(asked.items()))
            self.send(200, text.encode(), "text/plain")
        else:
            self.send(404, b"", "text/plain")


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
