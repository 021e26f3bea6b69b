"""A TLS proxy in front of a loopback IMAP server for any number of
connections, that can hold a move's answer.

    proxy = HoldProxy(cert, key, ca, port)   # proxy.port is where to connect
    proxy.arm()                              # the next UID MOVE is held
    proxy.held.wait()                        # it has reached the server

Each connection is served over TLS with CERT and KEY and passed to the server
on loopback PORT over TLS (trusting CA). Once armed, the first UID MOVE any
client sends reaches the server, and from then on nothing the server sends on
that connection reaches the client: the client waits for an answer that never
comes, as a program killed while its move was on the wire would have. Every
other connection, and every later one, is passed through unchanged.
"""
import re
import select
import socket
import ssl
import threading

from cut_proxy import listen, receive, send, serve_each

MOVE = re.compile(rb"^\S+ UID MOVE ", re.IGNORECASE)


class HoldProxy:
    def __init__(self, cert, key, ca, port):
        self.upstream_port = int(port)
        self.ca = ca
        self.server_side = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_side.load_cert_chain(cert, key)
        self.listener = listen()
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.armed = False
        self.held = threading.Event()
        serve_each(self.listener, self.serve)

    def arm(self):
        with self.lock:
            self.armed = True
            self.held.clear()

    def close(self):
        self.listener.close()

    def take_move(self):
        """Whether this UID MOVE is the one to hold."""
        with self.lock:
            if not self.armed:
                return False
            self.armed = False
            return True

    def serve(self, conn):
        try:
            client = self.server_side.wrap_socket(conn, server_side=True)
            upstream = ssl.create_default_context(cafile=self.ca).wrap_socket(
                socket.create_connection(("127.0.0.1", self.upstream_port)), server_hostname="localhost")
        except (OSError, ssl.SSLError):
            conn.close()
            return
        for s in (client, upstream):
            s.setblocking(False)
        holding = False
        line = b""
        try:
            while True:
                # TLS may hold decrypted bytes that select cannot see.
                ready = [s for s in (client, upstream) if s.pending()]
                if not ready:
                    ready, _, _ = select.select([client, upstream], [], [])
                if upstream in ready:
                    data = receive(upstream)
                    if data is None:
                        break
                    if not holding:
                        send(client, data)
                if client in ready:
                    data = receive(client)
                    if data is None:
                        break
                    if not holding:
                        line += data
                        while b"\r\n" in line:
                            one, line = line.split(b"\r\n", 1)
                            if MOVE.match(one) and self.take_move():
                                holding = True
                                send(upstream, one + b"\r\n")
                                self.held.set()
                                break
                            send(upstream, one + b"\r\n")
        except (OSError, ssl.SSLError):
            pass
        for s in (client, upstream):
            try:
                s.close()
            except OSError:
                pass
