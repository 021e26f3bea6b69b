#!/usr/bin/env python3
"""A TLS proxy for one IMAP connection that cuts it at the first UID MOVE.

  imap_cut.py MODE CERT KEY CA PORT

Listens on a free loopback port, prints it on a line, and serves one client
over TLS with CERT and KEY, passing everything to the server on loopback PORT
(TLS, trusting CA). At the client's first UID MOVE command the connection
ends: with MODE "after" the command reaches the server and its answer is
swallowed; with MODE "before" the command never reaches the server.
"""
import os
import re
import select
import socket
import sys

from cut_proxy import connect_pair, receive, send

MOVE = re.compile(rb"^(\S+) UID MOVE ", re.IGNORECASE)


def main(mode, cert, key, ca, port):
    client, upstream = connect_pair(cert, key, ca, port)
    line = b""
    cut_tag = None
    answer = b""
    while True:
        readable, _, _ = select.select([client, upstream], [], [])
        if upstream in readable:
            data = receive(upstream)
            if data is None:
                break
            if cut_tag is None:
                send(client, data)
            else:
                answer += data
                if re.search(rb"(^|\r\n)" + re.escape(cut_tag) + rb" ", answer):
                    break
        if client in readable and cut_tag is None:
            data = receive(client)
            if data is None:
                break
            line += data
            forward = b""
            while b"\r\n" in line:
                one, line = line.split(b"\r\n", 1)
                found = MOVE.match(one)
                if found:
                    cut_tag = found.group(1)
                    if mode == "after":
                        forward += one + b"\r\n"
                    break
                forward += one + b"\r\n"
            if forward:
                send(upstream, forward)
            if cut_tag is not None and mode == "before":
                break
    for s in (client, upstream):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()
    os._exit(0)


if __name__ == "__main__":
    if len(sys.argv) != 6 or sys.argv[1] not in ("after", "before"):
        sys.exit(__doc__)
    main(*sys.argv[1:])
