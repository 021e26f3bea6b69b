#!/usr/bin/env python3
"""A TLS proxy for one SMTP connection that cuts it once a message was sent.

  smtp_cut.py CERT KEY CA PORT [COMMAND]

Listens on a free loopback port, prints it on a line, and serves one client
over TLS with CERT and KEY, passing everything to the submission server on
loopback PORT (implicit TLS, trusting CA). Once the client has sent a
message's data (the line "." after DATA), the data reaches the server and
the server's answer is awaited, but the client never sees it: the
connection ends, so the client cannot know that the message was taken.
With COMMAND (a command word such as RCPT), the connection ends instead as
soon as the client sends a command that begins with it, before the server
sees that command.
"""
import os
import select
import socket
import sys

from cut_proxy import connect_pair, receive, send


def main(cert, key, ca, port, cut_at=None):
    client, upstream = connect_pair(cert, key, ca, port)
    cut_at = cut_at.upper().encode() if cut_at else None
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
                if cut_at and data.upper().startswith(cut_at):
                    break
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
    if len(sys.argv) not in (5, 6):
        sys.exit(__doc__)
    main(*sys.argv[1:])
