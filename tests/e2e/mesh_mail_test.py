#!/usr/bin/env python3
"""One person's mail on three computers of a mesh: a real Dovecot and
Postfix on the provider's machine of tests/servers/mesh_net.sh, and three
`orvelctl serve` processes joined into one mesh (tests/servers/mesh_mail.py).
The IMAP account is added on computer 1 alone; the other two hold no
sign-in of their own and learn the account from the mesh.

Computer 1 leads and syncs, computers 2 and 3 follow, and their copies of
the account equal the lead's, also after new mail arrives at the provider.
An archive on a follower reaches the provider through the lead, once; a
message sent from a follower is delivered once by the lead's SMTP sign-in
and settles as sent on the follower; a body a follower does not hold yet
is read through the lead. What the provider holds is read with Python's
imaplib on the provider's machine. Every wait is bounded.

    tests/servers/mesh_net.sh run -p tests/e2e/mesh_mail_test.py ORVELCTL
"""
import base64
import os
import re
import sqlite3
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
import mesh_mail  # noqa: E402
from mesh_computers import until  # noqa: E402

PROGRAM = None
ACCOUNT = mesh_mail.ACCOUNT
WITHIN = 120  # seconds: a change on one computer seen through the provider and the mesh


def folder_of(entry):
    """The folder name an entry id names."""
    folder = entry.rsplit(":", 2)[0]
    encoded = folder.split(":box:", 1)[1]
    return base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4)).decode()


class MeshMail(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.mail = mesh_mail.MeshMail(PROGRAM, cls.scratch.name).__enter__()
        try:
            cls.first, cls.second, cls.third = cls.mail.computers
            cls.mail.add_account()
            cls.lead = cls.mail.lead_computer()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.mail.__exit__(None, None, None)
        cls.scratch.cleanup()

    # What the computers and the provider hold.
    def everywhere(self, mid, timeout=WITHIN):
        """Waits until every computer holds the message with Message-ID MID;
        {index: [(entry, conversation)]}."""
        def held():
            rows = {c.index: self.mail.stored(c, mid) for c in self.mail.computers}
            return all(rows.values()) and rows
        return until(held, timeout=timeout, every=0.5, what=f"every computer holding <{mid}>")

    def server_count(self):
        """How many messages the provider holds for alice, over her folders."""
        with self.mail.imap() as imap:
            return sum(len(imap.message_ids(f)) for f in imap.folders())

    def stored_count(self, computer):
        db = sqlite3.connect(f"file:{self.mail.database(computer)}?mode=ro", uri=True, timeout=10)
        try:
            return db.execute("SELECT count(*) FROM entries WHERE a=?", (ACCOUNT,)).fetchone()[0]
        finally:
            db.close()

    # The tests.
    def test_the_signed_in_computer_leads_and_the_others_follow_its_copy(self):
        self.assertIs(self.lead, self.first)
        # Only the lead holds a sign-in; the followers' views say so.
        for c in self.mail.computers:
            view = self.mail.account_view(c)
            own = view["servers"][0]
            self.assertEqual(own["server"], c.view()["self"])
            self.assertEqual((own["role"], own["signed_in"]), ("lead", True) if c is self.first
                             else ("follow", False), view)
        total = self.server_count()
        copy = self.mail.converged(also=lambda rows: sum(r.startswith("entries(") for r in rows) >= total)
        self.assertEqual(sum(r.startswith("entries(") for r in copy), total)

        # New mail, delivered by the provider's Postfix and put in by IMAP,
        # reaches every copy.
        delivered = self.mail.deliver("Delivered while three computers share the mail")
        appended = self.mail.append("Work", "Appended behind the program's back")
        for mid in (delivered, appended):
            rows = self.everywhere(mid)
            self.assertEqual([len(r) for r in rows.values()], [1, 1, 1], rows)
        self.mail.converged()

    def test_an_archive_on_a_follower_reaches_the_provider_through_the_lead(self):
        subject = "Archive me from the kitchen"
        mid = self.mail.deliver(subject)
        (entry, conversation), = self.everywhere(mid)[self.second.index]
        self.assertEqual(folder_of(entry), "INBOX")
        self.mail.archive(self.second, conversation)

        def moved():
            with self.mail.imap() as imap:
                where = (imap.message_ids("INBOX").count(mid), imap.message_ids("Archive").count(mid))
            return where if where == (0, 1) else None
        until(moved, timeout=WITHIN, every=0.5, what="the provider moving the message into Archive")

        def archived():
            rows = {c.index: self.mail.stored(c, mid) for c in self.mail.computers}
            folders = {i: [folder_of(e) for e, _ in r] for i, r in rows.items()}
            return all(f == ["Archive"] for f in folders.values()) and folders
        until(archived, timeout=WITHIN, every=0.5, what="every computer showing the message archived")
        with self.mail.imap() as imap:
            self.assertEqual((imap.message_ids("INBOX").count(mid), imap.message_ids("Archive").count(mid)), (0, 1))
        self.mail.converged()

    def test_a_message_sent_from_a_follower_is_delivered_once_by_the_lead(self):
        subject = f"Sent from the attic {uuid.uuid4().hex[:8]}"
        draft = str(uuid.uuid4())
        saved = self.mail.command(self.third, {"PutDraft": {
            "id": draft, "account": ACCOUNT, "mode": "New", "parent": None, "from": None, "revision": 1,
            "fields": {"to": [mesh_mail.RECEIVER_ADDRESS], "cc": [], "bcc": [], "subject": subject,
                       "body": "Hello Bob,\nfrom the computer in the attic.\n"},
            "quote": ""}})
        sent = self.mail.command(self.third, {"SendDraft": {"id": draft, "revision": saved["revision"]}})

        op = sent["id"]

        def arrived():
            with self.mail.imap(mesh_mail.RECEIVER, mesh_mail.RECEIVER_PASSWORD) as imap:
                got = imap.subjects("INBOX").count(subject)
            return got or None
        try:
            got = until(arrived, timeout=WITHIN, every=0.5, what="the message reaching bob")
        except AssertionError as e:
            self.fail(f"{e}; the follower's outgoing record: {self.mail.command(self.third, {'Outgoing': op})}")
        self.assertEqual(got, 1)

        def settled():
            state = self.mail.command(self.third, {"Outgoing": op})["state"]
            return state if state == "accepted" else None
        until(settled, timeout=WITHIN, every=0.5, what="the follower's outgoing record settling as sent")
        with self.mail.imap(mesh_mail.RECEIVER, mesh_mail.RECEIVER_PASSWORD) as imap:
            self.assertEqual(imap.subjects("INBOX").count(subject), 1)
        # Postfix saw alice sign in from the lead's address only.
        with open(os.path.join(self.mail.postfix, "postfix", "postfix.log"), errors="replace") as f:
            log = f.read()
        clients = set(re.findall(r"client=[^\[]*\[([0-9.]+)\], sasl_method=\S+, sasl_username=alice\b", log))
        self.assertEqual(clients, {self.lead.address})

    def test_a_body_a_follower_does_not_hold_is_read_through_the_lead(self):
        word = f"quokka{uuid.uuid4().hex[:8]}"
        # Not in the inbox, so no warm-up fetches it before it is read.
        mid = self.mail.append("Work", "Only the body tells", body=f"The body alone says {word}.\n")
        (entry, conversation), = self.everywhere(mid)[self.second.index]
        held = mesh_mail.bodies(self.mail.database(self.second))
        self.assertFalse([k for k in held if k[0] == entry], "the follower already holds the body")
        self.assertEqual(self.mail.command(self.second, {"Hydrate": {"key": {"account": ACCOUNT, "id": conversation},
                                                                     "message": entry}}), "Hydrated")
        # The body the follower now holds is the provider's, and it came
        # through the lead, which holds the same.
        got = [o for (e, _), (o, _) in mesh_mail.bodies(self.mail.database(self.second)).items() if e == entry]
        self.assertTrue(got and all(word.encode() in o for o in got), got)
        with self.mail.imap() as imap:
            self.assertIn(word.encode(), imap.raw("Work", mid))
        lead_has = mesh_mail.bodies(self.mail.database(self.lead))
        self.assertEqual([o for (e, _), (o, _) in lead_has.items() if e == entry], got)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
