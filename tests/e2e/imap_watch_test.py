#!/usr/bin/env python3
"""`orvelctl watch` on a real IMAP account, end to end: while watch runs on
the profile, mail put on the Dovecot behind the program's back through
imaplib reaches the profile without any sync being asked for.

    dbus-run-session -- tests/e2e/imap_watch_test.py ORVELCTL
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
import imap_account_test as account  # noqa: E402
import imap_put  # noqa: E402


def message(subject):
    return (f"From: bob@example.org\r\nTo: alice@example.org\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject.replace(' ', '.')}@example.org>\r\n\r\nbody\r\n").encode()


def put(dovecot, subject):
    imap = imap_put.connect(dovecot, "alice")
    typ, data = imap.append("INBOX", None, None, message(subject))
    assert typ == "OK", data
    imap.logout()


def titles(profile):
    """The conversation titles the profile holds; none while it is not there yet."""
    path = os.path.join(profile, "orvel.sqlite")
    if not os.path.exists(path):
        return set()
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
        try:
            return {row[0] for row in db.execute("SELECT title FROM conversations")}
        finally:
            db.close()
    except sqlite3.Error:
        return set()


def until(check, bound):
    """Whether `check` holds within `bound` seconds (a hang bound, not a measure)."""
    give_up = time.monotonic() + bound
    while time.monotonic() < give_up:
        if check():
            return True
        time.sleep(0.2)
    return check()


class ImapWatch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="orvel-e2e-")
        os.chmod(cls.scratch, 0o755)
        account.start_keyring(os.path.join(cls.scratch, "home"))
        cls.dovecot = os.path.join(cls.scratch, "dovecot")
        cls.ports = account.dovecot(cls.dovecot)
        cls.ca = os.path.join(cls.dovecot, "tls", "ca.pem")

    @classmethod
    def tearDownClass(cls):
        account.stop(cls.dovecot)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_mail_that_arrives_while_watch_runs_reaches_the_profile(self):
        put(self.dovecot, "Before watch")
        path = os.path.join(self.scratch, "profile")
        os.makedirs(path, mode=0o700)
        o = account.Orvel(path, self.ca)
        o.run("account", "add", "imap", *account.imap_args("work", self.ports["imaps"]), password="secret",
              check=True)
        # Polling is left far off: what arrives comes by the server's word.
        watch = subprocess.Popen([account.ORVELCTL, "--profile", path, "watch", "--events", "projection,account",
                                  "--poll-ms", "+600000", "--duration-ms", "120000"], env=o.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(watch.stdout.readline().startswith("watch ready "))
            self.assertTrue(until(lambda: "Before watch" in titles(path), 60), "the first sync never ended")
            # Mail put before the engine waits on the inbox wakes nobody; a
            # later one does, and the run it starts reads both.
            arrived = False
            for i in range(6):
                subject = f"While watching {i}"
                put(self.dovecot, subject)
                if until(lambda: subject in titles(path), 10):
                    arrived = True
                    break
            self.assertTrue(arrived, "no mail put while watch ran reached the profile")
        finally:
            watch.terminate()
            watch.communicate()


if __name__ == "__main__":
    account.ORVELCTL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
