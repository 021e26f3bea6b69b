#!/usr/bin/env python3
"""What a saved attachment says of itself, end to end: a message written by
Python's email package, holding a forwarded message (.eml) and a calendar
invitation (.ics, written by another program), is put on a real Dovecot on
loopback, synced by the program, both files saved with `orvelctl
attachment`, and the message's page read back with `orvelctl reader`: the
attached message shows its subject, sender and date, the calendar its first
event, and a plain file neither.

    tests/e2e/attached_facts_test.py ORVELCTL
"""
import email.policy
import email.utils
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
from email.message import EmailMessage

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "servers")
TESTDATA = os.path.join(HERE, "..", "..", "testdata", "facts")
sys.path.insert(0, SERVERS)
import imap_put  # noqa: E402

ORVELCTL = None


def carrier(mid):
    inner = EmailMessage(policy=email.policy.SMTP)
    inner["Subject"] = "Budget für 2024 — Entwurf"
    inner["From"] = "Jürgen Groß <jg@example.de>"
    inner["Date"] = "Mon, 4 Mar 2024 17:05:00 -0500"
    inner["Message-ID"] = "<inner.1@example.de>"
    inner.set_content("The forwarded body.\n")
    outer = EmailMessage(policy=email.policy.SMTP)
    outer["Subject"] = "Files for Thursday"
    outer["From"] = "Bob <bob@example.com>"
    outer["To"] = "alice@example.org"
    outer["Date"] = email.utils.format_datetime(email.utils.localtime())
    outer["Message-ID"] = f"<{mid}>"
    outer.set_content("Two files attached.\n")
    outer.add_attachment(inner, filename="forwarded.eml")
    with open(os.path.join(TESTDATA, "invite.ics"), "rb") as f:
        outer.add_attachment(f.read(), maintype="text", subtype="calendar", filename="invite.ics")
    outer.add_attachment(b"plain notes\n", maintype="text", subtype="plain", filename="notes.txt")
    return outer.as_bytes()


class AttachedFacts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="orvel-e2e-facts-")
        os.chmod(cls.scratch, 0o755)
        cls.dovecot = os.path.join(cls.scratch, "dovecot")
        subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "start", cls.dovecot], check=True,
                       stdout=subprocess.DEVNULL)
        cls.ports = imap_put.ports_of(cls.dovecot)
        cls.env = dict(os.environ, SSL_CERT_FILE=os.path.join(cls.dovecot, "tls", "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "stop", cls.dovecot], stdout=subprocess.DEVNULL)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def orvel(self, profile, *words, stdin=None):
        p = subprocess.run([ORVELCTL, "--profile", profile, *words], env=self.env, input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        if p.returncode != 0:
            raise AssertionError(f"{words} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
        return p.stdout

    def test_saved_files_show_their_facts_on_the_message_page(self):
        profile = os.path.join(self.scratch, "profile")
        os.makedirs(profile, mode=0o700)
        self.orvel(profile, "credentials", "file")
        self.orvel(profile, "account", "add", "imap", "--name", "work", "--host", "localhost", "--port",
                   str(self.ports["imaps"]), "--tls", "implicit", "--user", "alice", "--read-only",
                   stdin="secret\n")
        mid = f"files.{time.time_ns()}@example.com"
        subprocess.run([sys.executable, os.path.join(SERVERS, "imap_put.py"), "put", self.dovecot, "alice", "INBOX"],
                       input=carrier(mid), check=True, stdout=subprocess.DEVNULL)
        self.orvel(profile, "sync", "work", "--once")

        db = sqlite3.connect(f"file:{os.path.join(profile, 'orvel.sqlite')}?mode=ro", uri=True)
        try:
            (entry, conversation), = db.execute(
                "SELECT e.id, e.conversation FROM entries e JOIN compose_headers h ON h.a=e.a AND h.entry=e.id "
                "WHERE h.mid=?", (mid,)).fetchall()
            parts = dict(db.execute("SELECT filename, id FROM parts WHERE a='work' AND entry=? AND "
                                    "filename IS NOT NULL", (entry,)).fetchall())
        finally:
            db.close()
        self.assertEqual(sorted(parts), ["forwarded.eml", "invite.ics", "notes.txt"])

        before = self.orvel(profile, "reader", "work", conversation)
        self.assertNotIn("  message ", before)
        self.assertNotIn("  calendar ", before)
        for name in ("forwarded.eml", "invite.ics", "notes.txt"):
            self.orvel(profile, "attachment", "work", conversation, entry, parts[name])

        page = self.orvel(profile, "reader", "work", conversation)
        files = {}
        name = None
        for line in page.splitlines():
            m = re.match(r'part id=\S+ name="([^"]*)"', line)
            if m:
                name = m.group(1)
                files[name] = []
            elif name and line.startswith("  "):
                files[name].append(line.strip())
        self.assertEqual(set(files), {"forwarded.eml", "invite.ics", "notes.txt"}, page)
        self.assertEqual(files["forwarded.eml"], [
            'message MessageFacts { subject: "Budget für 2024 — Entwurf", from: "Jürgen Groß <jg@example.de>", '
            'date: "Mon, 04 Mar 2024 17:05:00 -0500", date_ms: Some(1709589900000) }'], page)
        self.assertEqual(files["invite.ics"], [
            'calendar CalendarFacts { method: "REQUEST", title: "Planning; budget, and a long title that the '
            'writer folds over more than one line", start: "2024-03-05 09:30 UTC", end: "2024-03-05 10:45 UTC", '
            'start_ms: Some(1709631000000), end_ms: Some(1709635500000), all_day: false, '
            'location: "Room 4, second floor", organizer: "Ann Lee", organizer_address: "ann@example.org" }'], page)
        self.assertEqual(files["notes.txt"], [], page)


if __name__ == "__main__":
    ORVELCTL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
