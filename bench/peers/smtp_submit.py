#!/usr/bin/env python3
"""Submits the message on standard input COUNT times through Python's smtplib,
each time on a fresh implicit-TLS connection to localhost:PORT (sign-in as
USER with PASSWORD, MAIL, RCPT, DATA, QUIT), as bench_smtp does with the
program's own client. Prints the microseconds of each submission, one a line.
The server's certificate is checked against the authority that SSL_CERT_FILE
names.

    smtp_submit.py PORT USER PASSWORD FROM TO COUNT < message
"""

import smtplib
import ssl
import sys
import time


def main():
    port, user, password, sender, recipient, count = sys.argv[1:7]
    message = sys.stdin.buffer.read()
    context = ssl.create_default_context()
    for _ in range(int(count)):
        start = time.perf_counter()
        # The greeting name is given, as the program's client gives its own,
        # so that no name lookup of this machine is timed.
        with smtplib.SMTP_SSL("localhost", int(port), local_hostname="[127.0.0.1]", context=context) as s:
            s.login(user, password)
            s.sendmail(sender, [recipient], message)
        print(round((time.perf_counter() - start) * 1e6), flush=True)


if __name__ == "__main__":
    main()
