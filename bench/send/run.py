#!/usr/bin/env python3
"""Sending one message from the command line beside a bare SMTP submission.

On a loopback Postfix that delivers into a Dovecot (tests/servers/postfix.sh),
with one IMAP account of a fresh profile whose password is in a
gnome-keyring of this run's own session bus, it times whole processes of
orvelctl as a person runs them:

    mail compose alice new            (a new draft)
    mail draft-save ID REV --to bob@example.org --subject S --body-stdin
    mail send-later ID REV NOW_MS     (released at once)
    mail outgoing OP                  (asked again until the message is accepted)

beside Python's smtplib submitting the same message to the same Postfix
(implicit TLS, signed in as alice) in the same run. Each is timed for one
message (median of ROUNDS, interleaved) and for MESSAGES in a row; it prints
a Markdown table: milliseconds per message, messages per second, and what
orvelctl adds over the bare submission.

    dbus-run-session -- python3 bench/send/run.py ORVELCTL [--rounds 7] [--messages 100]
"""
import argparse
import os
import platform
import re
import shutil
import smtplib
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from email.message import EmailMessage

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
SERVERS = os.path.join(ROOT, "tests", "servers")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from imap_account_test import start_keyring  # noqa: E402

BODY = "A benchmark message.\nSecond line.\n"


def ports_of(path):
    with open(path) as ports:
        return dict(line.split() for line in ports)


class Orvel:
    def __init__(self, program, profile, env):
        self.program, self.profile, self.env = program, profile, env

    def run(self, *words, stdin=None):
        p = subprocess.run([self.program, "--profile", self.profile, *words], env=self.env, input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        if p.returncode != 0:
            raise RuntimeError(f"{words[:2]} failed ({p.returncode}): {p.stderr.strip()}")
        return p.stdout

    def send_one(self, subject):
        """Seconds for the four processes of one message, waits for acceptance included."""
        start = time.perf_counter()
        draft = re.search(r"draft=(\S+) revision=(-?\d+)", self.run("mail", "compose", "alice", "new"))
        saved = re.search(r"draft=(\S+) revision=(-?\d+)",
                          self.run("mail", "draft-save", draft.group(1), draft.group(2), "--to", "bob@example.org",
                                   "--subject", subject, "--body-stdin", stdin=BODY))
        now_ms = str(int(time.time() * 1000))
        op = re.search(r"action_id=(\d+)", self.run("mail", "send-later", saved.group(1), saved.group(2), now_ms))
        deadline = time.monotonic() + 120
        while True:
            state = re.search(r"state=(\S+)", self.run("mail", "outgoing", op.group(1))).group(1)
            if state == "accepted":
                break
            if state in ("rejected", "canceled", "unconfirmed") or time.monotonic() > deadline:
                raise RuntimeError(f"message not sent: state {state}")
            time.sleep(0.05)
        return time.perf_counter() - start


def bare_one(port, ca, subject):
    """Seconds for one smtplib submission of the same message."""
    start = time.perf_counter()
    m = EmailMessage()
    m["From"] = "Alice <alice@example.org>"
    m["To"] = "bob@example.org"
    m["Subject"] = subject
    m.set_content(BODY)
    with smtplib.SMTP_SSL("localhost", int(port), context=ssl.create_default_context(cafile=ca), timeout=60) as s:
        s.login("alice", "secret")
        s.send_message(m)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvelctl")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--messages", type=int, default=100)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="orvel-bench-send-")
    os.chmod(scratch, 0o755)
    mail = os.path.join(scratch, "postfix")
    try:
        start_keyring(os.path.join(scratch, "home"))
        subprocess.run(["bash", os.path.join(SERVERS, "postfix.sh"), "start", mail], check=True,
                       stdout=subprocess.DEVNULL)
        smtp = ports_of(os.path.join(mail, "ports"))
        imap = ports_of(os.path.join(mail, "dovecot", "ports"))
        ca = os.path.join(mail, "dovecot", "tls", "ca.pem")
        profile = os.path.join(scratch, "profile")
        os.makedirs(profile, mode=0o700)
        o = Orvel(os.path.abspath(args.orvelctl), profile, dict(os.environ, SSL_CERT_FILE=ca))
        o.run("account", "add", "imap", "--name", "alice", "--host", "localhost", "--port", imap["imaps"], "--tls",
              "implicit", "--user", "alice", "--read-only", "--address", "alice@example.org", "--identity-name",
              "Alice", "--smtp", f"localhost:{smtp['submissions']}", stdin="secret\n")
        o.run("sync", "alice", "--once")
        # Warm both roads once, unmeasured.
        o.send_one("warm-up")
        bare_one(smtp["submissions"], ca, "warm-up")

        one_orvel, one_bare = [], []
        for i in range(args.rounds):
            one_orvel.append(o.send_one(f"bench one {i}"))
            one_bare.append(bare_one(smtp["submissions"], ca, f"bench one {i}"))
        start = time.perf_counter()
        for i in range(args.messages):
            o.send_one(f"bench row {i}")
        row_orvel = time.perf_counter() - start
        start = time.perf_counter()
        for i in range(args.messages):
            bare_one(smtp["submissions"], ca, f"bench row {i}")
        row_bare = time.perf_counter() - start
    finally:
        subprocess.run(["bash", os.path.join(SERVERS, "postfix.sh"), "stop", mail], stdout=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)

    m_orvel, m_bare = statistics.median(one_orvel) * 1000, statistics.median(one_bare) * 1000
    print(f"machine: {os.cpu_count()} cores, {platform.machine()}, load {os.getloadavg()[0]:.1f}")
    print()
    print(f"| road | one message (median of {args.rounds}, ms) | {args.messages} in a row (s) | messages/s |")
    print("|---|---|---|---|")
    print(f"| orvelctl: compose, draft-save, send-later, outgoing | {m_orvel:.1f} | {row_orvel:.2f} | "
          f"{args.messages / row_orvel:.1f} |")
    print(f"| Python smtplib, one submission | {m_bare:.1f} | {row_bare:.2f} | {args.messages / row_bare:.1f} |")
    print(f"| what orvelctl adds | {m_orvel - m_bare:.1f} | {row_orvel - row_bare:.2f} | |")


if __name__ == "__main__":
    main()
