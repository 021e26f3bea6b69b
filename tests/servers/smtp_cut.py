#!/usr/bin/env python3
"""A TLS proxy for one SMTP connection that cuts it once a message was sent.

  smtp_cut.py CERT KEY CA PORT

Listens on a free loopback port, prints it on a line, and serves one client
over TLS with CERT and KEY, passing everything to the submission server on
loopback PORT (implicit TLS, trusting CA). Once the client has sent a
message's data (the line "." after DATA), the data reaches the server and
the server's answer is awaited, but the client never sees it: the
connection ends, so the client cannot know that the message was taken.
"""
import os
import select
import socket
import ssl
import sys


def receive(sock):
    """What the socket has now; None once it is closed."""
    out = b""
    while True:
        try:
            data = sock.recv(65536)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return out
        if not data:
            return out or None
        out += data


def send(sock, data):
    view = memoryview(data)
    while view:
        try:
            view = view[sock.send(view):]
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            select.select([sock], [sock], [], 1)


def main(cert, key, ca, port):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    server_side = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_side.load_cert_chain(cert, key)
    conn, _ = listener.accept()
    client = server_side.wrap_socket(conn, server_side=True)
    upstream = ssl.create_default_context(cafile=ca).wrap_socket(
        socket.create_connection(("127.0.0.1", int(port))), server_hostname="localhost")
    for s in (client, upstream):
        s.setblocking(False)
    in_data = False  # the client's DATA was answered with 354
    asked_data = False
    sent = False  # the message's final dot went to the server
    pending = b""
    while True:
        readable, _, _ = select.select([client, upstream], [], [])
        if upstream in readable:
            data = receive(upstream)
            if data is None:
                break
            if sent:
                # The server's answer to the message: swallowed, then the end.
                if b"\r\n" in data:
                    break
                continue
            if asked_data and data.startswith(b"354"):
                in_data = True
            send(client, data)
        if client in readable and not sent:
            data = receive(client)
            if data is None:
                break
            if not in_data:
                if data.upper().startswith(b"DATA"):
                    asked_data = True
                send(upstream, data)
                continue
            pending += data
            send(upstream, data)
            if pending.endswith(b"\r\n.\r\n"):
                sent = True
    for s in (client, upstream):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()
    os._exit(0)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
