#!/usr/bin/env python3
"""The receiver's side of bench_send, and Python's smtplib beside the program.

    inbox_send.py wait DOVECOT_DIR USER TARGET
        signs in to the user's IMAP server, prints "ready", then looks at the
        INBOX's message count (STATUS) until it reaches TARGET and prints
        "done"; the program times from its own start to that line.
    inbox_send.py send DOVECOT_DIR USER TARGET PORT LOGIN PASSWORD FOLDER
        the same look at the INBOX, with the messages of FOLDER submitted
        first through smtplib, each on a fresh implicit-TLS connection to
        localhost:PORT (sign-in, MAIL, RCPT, DATA, QUIT), in the order of
        FOLDER/list; prints the seconds from the first connection to the
        count reaching TARGET.

FOLDER/list holds one message a line: its file name in FOLDER, the envelope
sender and the envelope recipients, separated by tabs. DOVECOT_DIR is the
folder of tests/servers/dovecot.sh: the IMAPS port is in DOVECOT_DIR/ports,
the user's password in DOVECOT_DIR/users. Every server certificate is checked
against the authority that SSL_CERT_FILE names.
"""

import imaplib
import os
import re
import smtplib
import ssl
import sys
import time

# How often the INBOX is looked at.
LOOK_EVERY_S = 0.002


def imap_session(dovecot_dir, user):
    port = None
    with open(os.path.join(dovecot_dir, "ports")) as f:
        for line in f:
            name, value = line.split()
            if name == "imaps":
                port = int(value)
    password = None
    with open(os.path.join(dovecot_dir, "users")) as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == user:
                password = fields[1].removeprefix("{PLAIN}")
    if port is None or password is None:
        raise SystemExit("no IMAPS port or no password for " + user)
    imap = imaplib.IMAP4_SSL("localhost", port, ssl_context=ssl.create_default_context())
    imap.login(user, password)
    return imap


def inbox_count(imap):
    typ, data = imap.status("INBOX", "(MESSAGES)")
    if typ != "OK":
        raise SystemExit("STATUS failed")
    found = re.search(rb"MESSAGES (\d+)", data[0])
    return int(found.group(1))


def wait_for(imap, target):
    while inbox_count(imap) < target:
        time.sleep(LOOK_EVERY_S)


def submit_all(port, login, password, folder):
    context = ssl.create_default_context()
    with open(os.path.join(folder, "list")) as f:
        entries = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    messages = []
    for name, sender, *recipients in entries:
        with open(os.path.join(folder, name), "rb") as m:
            messages.append((m.read(), sender, recipients))
    start = time.perf_counter()
    for raw, sender, recipients in messages:
        # The greeting name is given, as the program's client gives its own,
        # so that no name lookup of this machine is timed.
        with smtplib.SMTP_SSL("localhost", port, local_hostname="[127.0.0.1]", context=context) as s:
            s.login(login, password)
            s.sendmail(sender, recipients, raw)
    return start


def main():
    mode = sys.argv[1]
    dovecot_dir, user, target = sys.argv[2], sys.argv[3], int(sys.argv[4])
    imap = imap_session(dovecot_dir, user)
    if mode == "wait":
        print("ready", flush=True)
        wait_for(imap, target)
        print("done", flush=True)
    elif mode == "send":
        port, login, password, folder = int(sys.argv[5]), sys.argv[6], sys.argv[7], sys.argv[8]
        start = submit_all(port, login, password, folder)
        wait_for(imap, target)
        print("%.6f" % (time.perf_counter() - start), flush=True)
    else:
        raise SystemExit("unknown mode " + mode)
    imap.logout()


if __name__ == "__main__":
    main()
