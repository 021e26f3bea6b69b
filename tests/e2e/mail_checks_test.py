#!/usr/bin/env python3
"""Sending from the command line, end to end: two IMAP accounts of one
profile on a real Postfix (submission with STARTTLS and with implicit TLS)
that delivers into a real Dovecot, both trusting the test certificate
authority through SSL_CERT_FILE, the passwords in a real gnome-keyring on a
session bus of the test's own. The program runs as a person runs it, in
fresh processes; what arrived is looked at with Python's imaplib.

    dbus-run-session -- tests/e2e/mail_send_test.py ORVELCTL
"""
import imaplib
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "servers")
sys.path.insert(0, HERE)
from imap_account_test import start_keyring  # noqa: E402

ORVELCTL = None
PASSWORDS = {"alice": "secret", "bob": "hunter2"}


def ports_of(path):
    with open(path) as ports:
        return dict(line.split() for line in ports)


class MailSend(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="orvel-send-")
        os.chmod(cls.scratch, 0o755)
        start_keyring(os.path.join(cls.scratch, "home"))
        cls.mail = os.path.join(cls.scratch, "postfix")
        subprocess.run(["bash", os.path.join(SERVERS, "postfix.sh"), "start", cls.mail], check=True,
                       stdout=subprocess.DEVNULL)
        cls.smtp = ports_of(os.path.join(cls.mail, "ports"))
        cls.imap = ports_of(os.path.join(cls.mail, "dovecot", "ports"))
        cls.ca = os.path.join(cls.mail, "dovecot", "tls", "ca.pem")
        cls.profile = os.path.join(cls.scratch, "profile")
        os.makedirs(cls.profile, mode=0o700)
        cls.env = dict(os.environ, SSL_CERT_FILE=cls.ca)
        for user in ("alice", "bob"):
            cls.run_ok("account", "add", "imap", "--name", user, "--host", "localhost", "--port", cls.imap["imaps"],
                       "--tls", "implicit", "--user", user, "--read-only", "--address", f"{user}@example.org",
                       "--identity-name", user.title(), "--smtp", f"localhost:{cls.smtp['submissions']}",
                       password=PASSWORDS[user])
            cls.run_ok("sync", user, "--once")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["bash", os.path.join(SERVERS, "postfix.sh"), "stop", cls.mail], stdout=subprocess.DEVNULL)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def orvel(cls, *words, password=None, timeout=600):
        return subprocess.run([ORVELCTL, "--profile", cls.profile, *words], env=cls.env,
                              input=None if password is None else password + "\n",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)

    @classmethod
    def run_ok(cls, *words, password=None):
        p = cls.orvel(*words, password=password)
        if p.returncode != 0:
            raise AssertionError(f"{words} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
        return p

    def inbox(self, user, folder="INBOX"):
        """(Message-ID, Subject) of every message in the folder, read with imaplib."""
        context = ssl.create_default_context(cafile=self.ca)
        with imaplib.IMAP4_SSL("localhost", int(self.imap["imaps"]), ssl_context=context) as m:
            m.login(user, PASSWORDS[user])
            m.select(f'"{folder}"', readonly=True)
            _, data = m.search(None, "ALL")
            found = []
            for num in data[0].split():
                _, parts = m.fetch(num, "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID SUBJECT)])")
                head = parts[0][1].decode("utf-8", "replace")
                mid = re.search(r"(?im)^message-id:\s*(\S+)", head)
                subject = re.search(r"(?im)^subject:\s*(.*)$", head)
                found.append((mid.group(1).strip("<>").lower() if mid else "",
                              subject.group(1).strip() if subject else ""))
            return found

    def test_smtp_settings_are_tested_with_starttls_and_implicit_tls(self):
        cases = [("starttls", self.smtp["submission"], "append"), ("implicit", self.smtp["submissions"], "server")]
        for tls, port, filing in cases:
            with self.subTest(tls=tls):
                p = self.orvel("mail", "smtp", "alice", "--host", "localhost", "--port", port, "--tls", tls, "--filing",
                             filing, "--password-stdin", password="secret")
                self.assertEqual((p.returncode, p.stdout), (0, "state=smtp-tested\n"), p.stderr)
                self.assertNotIn("secret", p.stdout + p.stderr)

    def test_a_wrong_smtp_password_is_refused(self):
        p = self.orvel("mail", "smtp", "alice", "--host", "localhost", "--port", self.smtp["submissions"], "--tls",
                     "implicit", "--filing", "server", "--password-stdin", password="not-the-password")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, "")
        self.assertTrue(p.stderr.startswith("orvelctl: "), p.stderr)
        self.assertNotIn("not-the-password", p.stderr)

    def test_smtp_refuses_unverified_tls_before_asking(self):
        p = self.orvel("mail", "smtp", "alice", "--tls", "none", "--host", "localhost")
        self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", "orvelctl: verified TLS is required\n"))

    def test_send_check_between_two_accounts(self):
        p = self.orvel("mail", "send-check", "alice", "bob")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        lines = p.stdout.splitlines()
        self.assertTrue(lines, p.stderr)
        self.assertRegex(lines[-1], r"^action_id=\d+ state=checked sent_match=(true|false) "
                                    r"inbox_match=(true|false) conversation_match=(true|false)$")
        self.assertTrue(all(re.match(r"^(action_id=\d+ )?state=\S", line) for line in lines), p.stdout)

    def test_delivery_check_between_two_accounts(self):
        p = self.orvel("delivery-check", "alice", "bob", "--allow-send", timeout=1500)
        out = p.stdout
        token = re.search(r"^delivery-check token=([0-9a-f]{8}) from=\S+ to=\S+$", out, re.M)
        self.assertTrue(token, out + p.stderr)
        verdicts = re.findall(r"^(pass|fail) ([^:\n]+)", out, re.M)
        self.assertEqual([label for _, label in verdicts],
                         ["a-b plain", "a-b file", "a-b non-ASCII", "b-a plain", "b-a file", "b-a non-ASCII",
                          "b-a reply", "a-b reply"], out)
        self.assertEqual(p.returncode, 0, out + p.stderr)
        self.assertEqual({result for result, _ in verdicts}, {"pass"}, out)
        marker = f"[delivery check {token.group(1)}]"
        # Each account's Inbox holds the three messages of the other and the
        # other's reply, each under the Message-ID of the copy in the other's
        # Sent mailbox.
        for user, other in (("alice", "bob"), ("bob", "alice")):
            with self.subTest(user=user):
                got = [(mid, s) for mid, s in self.inbox(user) if marker in s]
                self.assertEqual(len(got), 4, got)
                self.assertEqual(len({mid for mid, _ in got}), 4, got)
                sent = {mid for mid, s in self.inbox(other, "Sent") if marker in s}
                self.assertLessEqual({mid for mid, _ in got}, sent)
        # IMAP accounts are read-only in this build: the trash is refused, and
        # the report says so instead of counting them trashed.
        self.assertIn("left alice: 8 test messages not trashed (This action is unavailable for a read-only "
                      "account.)\n", out)
        self.assertIn("left bob: 8 test messages not trashed (This action is unavailable for a read-only "
                      "account.)\n", out)
        self.assertTrue(out.endswith("result=pass messages=8 failed=0 test_messages_trashed=0 left=2\n"), out)
        # The next run finds them by their marker first; nothing new is trashed.
        again = self.orvel("delivery-check", "alice", "alice", "--allow-send", timeout=1500)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn("cleanup: ", again.stdout)
        self.assertEqual(re.findall(r"(?m)^(?:pass|fail) ([^:\n]+)", again.stdout),
                         ["self plain", "self file", "self non-ASCII", "self reply"], again.stdout)
        # The cleanup on its own finds the test messages of both runs in
        # alice's mail; the read-only account keeps them, and the command
        # fails saying so, with every message where it was.
        before = self.inbox("alice")
        clean = self.orvel("delivery-check", "alice", "--cleanup")
        self.assertEqual(clean.returncode, 1, clean.stdout + clean.stderr)
        self.assertEqual(clean.stderr, "orvelctl: cleanup left 1 (see above)\n")
        self.assertRegex(clean.stdout, r"^cleanup: \d+ test messages sent by earlier checks; trashed=0 "
                                       r"already_in_trash=0 \(nothing else touched\)\n"
                                       r"cleanup left alice: \d+ test messages not trashed \(This action is "
                                       r"unavailable for a read-only account\.\)\n$")
        self.assertEqual(self.inbox("alice"), before)

    def test_delivery_check_forms_refused_before_anything_is_sent(self):
        allow = "delivery-check sends real mail as your addresses: add --allow-send (sending is allowed for this " \
                "run only)"
        usage = "delivery-check ACCOUNT [OTHER] --from ADDRESS --to ADDRESS --allow-send, or ACCOUNT --identities " \
                "[--all-pairs] --allow-send"
        gmail = "identities are Gmail send-as addresses: two Gmail accounts of this profile (or one)"
        cases = [
            (["delivery-check", "nobody", "--cleanup"], "nobody isn't an account of this profile"),
            (["delivery-check", "alice", "--identities"], allow),
            (["delivery-check", "--identities", "--allow-send"], usage),
            (["delivery-check", "nobody", "--from", "a@example.org", "--allow-send"], usage),
            (["delivery-check", "alice", "nobody", "--identities", "--allow-send"],
             "both accounts must be in this profile"),
            (["delivery-check", "alice", "--identities", "--allow-send"], gmail),
            (["delivery-check", "alice", "bob", "--from", "alice@example.org", "--to", "bob@example.org",
              "--allow-send"], gmail),
        ]
        before = {user: (self.inbox(user), self.inbox(user, "Sent")) for user in ("alice", "bob")}
        for words, error in cases:
            with self.subTest(words=words):
                p = self.orvel(*words)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", f"orvelctl: {error}\n"))
        self.assertEqual({user: (self.inbox(user), self.inbox(user, "Sent")) for user in ("alice", "bob")}, before)

    def test_show_and_probe_one_conversation(self):
        mid = f"probe.{time.time_ns()}@example.org"
        raw = (f"From: Bob <bob@example.org>\r\nTo: Alice <alice@example.org>\r\nSubject: Probe me\r\n"
               f"Message-ID: <{mid}>\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nLine one.\r\n"
               f"Line two.   \r\n").encode()
        context = ssl.create_default_context(cafile=self.ca)
        with imaplib.IMAP4_SSL("localhost", int(self.imap["imaps"]), ssl_context=context) as m:
            m.login("alice", PASSWORDS["alice"])
            m.append("INBOX", "", imaplib.Time2Internaldate(time.time()), raw)
        self.run_ok("sync", "alice", "--once")
        thread = None
        for t in self.run_ok("list", "alice", "--scope", "INBOX", "--ids-only", "--limit", "200").stdout.split():
            if self.run_ok("show", t, "--hydrate").stdout.startswith(f"conversation={t} subject=Probe me\n"):
                thread = t
                break
        self.assertIsNotNone(thread)

        shown = self.run_ok("show", thread, "--hydrate").stdout
        self.assertRegex(shown, r"^conversation=" + re.escape(thread) + r" subject=Probe me\n"
                                r"message=\S+ state=Loaded parts=\d+ labels=\S* from_me=false\n")
        self.assertTrue(shown.endswith("display=text/plain\nLine one.\r\nLine two.\n")
                        or shown.endswith("display=text/plain\nLine one.\nLine two.\n"), shown)
        self.assertEqual(self.run_ok("show", thread, "--hydrate", "--safe").stdout.splitlines()[0],
                         f"conversation={thread} members=1")
        self.assertEqual(self.run_ok("show", thread, "--hydrate", "--limit", "0").stdout, "")
        self.assertEqual(len(re.findall(r"(?m)^message=", self.run_ok("show", thread, "--hydrate", "--limit",
                                                                          "+2").stdout)), 1)
        for options, error in ((["--limit"], "missing limit"), (["--bogus"], "unknown show option")):
            with self.subTest(options=options):
                p = self.orvel("show", thread, "--hydrate", *options)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", f"orvelctl: {error}\n"))
        p = self.orvel("show", thread, "--hydrate", "--limit", "x")
        self.assertEqual((p.returncode, p.stdout), (1, ""))
        self.assertTrue(p.stderr.startswith("orvelctl: "), p.stderr)

        # The probe asks Dovecot itself: a star set there since the sync is seen.
        with imaplib.IMAP4_SSL("localhost", int(self.imap["imaps"]), ssl_context=context) as m:
            m.login("alice", PASSWORDS["alice"])
            m.select("INBOX")
            _, found = m.search(None, "HEADER", "Message-ID", mid)
            m.store(found[0].split()[0], "+FLAGS", "\\Flagged")
        cases = [("unread=true", 0), ("starred=true", 0), ("unread=false", 1), ("starred=false", 1),
                 ("starred=maybe", 1), ("no-box=SPAM", 0)]
        for expect, code in cases:
            with self.subTest(expect=expect):
                p = self.orvel("probe", thread, "--direct", "--expect", expect)
                self.assertEqual(p.returncode, code, p.stdout + p.stderr)
                self.assertRegex(p.stdout, r"^members=1 unread=1 starred=1 boxes=\{\"[^\"]+\": 1\}\n$")
                self.assertEqual(p.stderr, "" if code == 0 else "orvelctl: direct probe expectation failed\n")
        box = re.search(r'boxes=\{"([^"]+)"', p.stdout).group(1)
        self.assertEqual(self.orvel("probe", thread, "--direct", "--expect", f"box={box}").returncode, 0)

    def test_delivery_check_needs_leave_to_send(self):
        p = self.orvel("delivery-check", "alice", "bob")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, "")
        self.assertEqual(p.stderr, "orvelctl: delivery-check sends real mail between two of your accounts: add "
                                   "--allow-send (sending is allowed for this run only)\n")


if __name__ == "__main__":
    ORVELCTL = sys.argv.pop(1)
    unittest.main()
