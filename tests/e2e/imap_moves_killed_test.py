#!/usr/bin/env python3
"""A bulk archive of an IMAP account and its undo, each killed while its move
was on the wire, end to end: `orvelctl sync work --once` in fresh processes
against a real Dovecot on loopback, through a proxy that lets the move reach
the server and holds its answer until the process is killed with SIGKILL.
The next run finds the moved messages where the server put them; imaplib
then finds every message in exactly one folder, none lost and none doubled,
and the profile holds each where the server does.

    tests/e2e/imap_moves_killed_test.py ORVELCTL
"""
import base64
import collections
import glob
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "servers")
sys.path.insert(0, SERVERS)
import imap_put  # noqa: E402
from imap_hold import HoldProxy  # noqa: E402

ORVELCTL = None
CONVERSATIONS = 300
WITHIN = 300  # seconds a step may take on a loaded machine under sanitizers
# The fetch by which the program tells a message by its identity.
IDENTITY_FETCH = b"(UID RFC822.SIZE INTERNALDATE ENVELOPE)"


def message_ids(dovecot):
    """Every folder's Message-IDs, as the server lists them."""
    imap = imap_put.connect(dovecot, "alice")
    try:
        typ, listed = imap.list()
        assert typ == "OK", listed
        out = {}
        for line in listed:
            found = re.match(rb'\((?P<attrs>[^)]*)\) "[^"]*" (?P<name>.*)$', line)
            if b"\\Noselect" in found.group("attrs"):
                continue
            name = found.group("name").decode().strip('"')
            typ, data = imap.select(imap_put.quoted(name), readonly=True)
            assert typ == "OK", data
            mids = []
            if int(data[0]):
                typ, data = imap.uid("FETCH", "1:*", "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
                for item in data:
                    if isinstance(item, tuple):
                        mids.append(re.search(rb"<[^>]*>", item[1]).group(0).decode())
            out[name] = mids
        return out
    finally:
        imap.logout()


def folder_of(entry):
    folder = entry.rsplit(":", 2)[0]
    encoded = folder.split(":box:", 1)[1]
    return base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4)).decode()


class KilledMoves(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="orvel-e2e-")
        os.chmod(cls.scratch, 0o755)
        cls.dovecot = os.path.join(cls.scratch, "dovecot")
        os.makedirs(cls.dovecot)
        subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "start", cls.dovecot], check=True,
                       env=dict(os.environ, DOVECOT_RAWLOG="1"), stdout=subprocess.DEVNULL)
        with open(os.path.join(cls.dovecot, "ports")) as ports:
            cls.ports = dict(line.split() for line in ports)
        tls = os.path.join(cls.dovecot, "tls")
        cls.ca = os.path.join(tls, "ca.pem")
        cls.env = dict(os.environ, SSL_CERT_FILE=cls.ca)
        imap = imap_put.connect(cls.dovecot, "alice")
        cls.mids = []
        for n in range(CONVERSATIONS):
            mid = f"<killed.{n}@example.com>"
            cls.mids.append(mid)
            message = (f"From: Bob {n} <bob{n}@example.com>\r\nTo: alice@example.org\r\nSubject: topic {n}\r\n"
                       f"Message-ID: {mid}\r\nDate: Fri, 01 Mar 2024 10:00:00 +0000\r\n\r\nbody {n}\r\n").encode()
            typ, data = imap.append("INBOX", None, None, message)
            assert typ == "OK", data
        imap.logout()
        cls.proxy = HoldProxy(os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"), cls.ca,
                              cls.ports["imaps"])

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "stop", cls.dovecot], stdout=subprocess.DEVNULL)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def orvel(self, *words, stdin=None):
        p = subprocess.run([ORVELCTL, "--profile", self.profile, *words], env=self.env, input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=WITHIN)
        if p.returncode != 0:
            raise AssertionError(f"{words} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
        return p.stdout

    def query(self, sql):
        db = sqlite3.connect(f"file:{os.path.join(self.profile, 'orvel.sqlite')}?mode=ro", uri=True)
        try:
            return db.execute(sql).fetchall()
        finally:
            db.close()

    def sessions(self):
        return set(glob.glob(os.path.join(self.dovecot, "rawlog", "alice", "*.in")))

    def killed_mid_move(self, everywhere):
        """`sync work --once` killed once its move has reached the server and
        the server has moved every message to the folder `everywhere` names."""
        self.proxy.arm()
        sync = subprocess.Popen([ORVELCTL, "--profile", self.profile, "sync", "work", "--once"], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(self.proxy.held.wait(WITHIN), "no move was sent")
            deadline = time.monotonic() + WITHIN
            while not everywhere(message_ids(self.dovecot)):
                self.assertLess(time.monotonic(), deadline, "the server did not finish the move")
                time.sleep(0.2)
            self.assertIsNone(sync.poll(), "the run ended while its move's answer was held")
        finally:
            if sync.poll() is None:
                os.kill(sync.pid, signal.SIGKILL)
            sync.wait()

    def resumed(self):
        """The next run, and the identity fetches it sent."""
        before = self.sessions()
        self.orvel("sync", "work", "--once")
        time.sleep(0.5)  # a session's log is complete once its process has written it out
        count = 0
        for name in sorted(self.sessions() - before):
            with open(name, "rb") as f:
                count += f.read().count(IDENTITY_FETCH)
        return count

    def assertEachOnceIn(self, folder):
        where = message_ids(self.dovecot)
        counted = collections.Counter(mid for mids in where.values() for mid in mids)
        self.assertEqual({m: n for m, n in counted.items() if n != 1}, {}, "a message is doubled")
        self.assertEqual(sorted(counted), sorted(self.mids), "a message is lost")
        self.assertEqual(sorted(where.get(folder, [])), sorted(self.mids))
        # The profile holds each message once, in the folder the server has it in.
        rows = self.query("SELECT e.id, h.mid FROM entries e JOIN compose_headers h ON h.a=e.a AND h.entry=e.id")
        stored = collections.Counter((folder_of(entry), f"<{mid}>") for entry, mid in rows)
        self.assertEqual(stored, collections.Counter((folder, m) for m in self.mids))

    def test_a_bulk_archive_and_its_undo_killed_mid_move_resume_with_nothing_lost_or_doubled(self):
        self.profile = os.path.join(self.scratch, "profile")
        os.makedirs(self.profile, mode=0o700)
        self.orvel("credentials", "file")
        self.orvel("account", "add", "imap", "--name", "work", "--host", "localhost", "--port", str(self.proxy.port),
                   "--tls", "implicit", "--user", "alice", "--read-only", stdin="secret\n")
        self.orvel("sync", "work", "--once")
        boxes = self.orvel("directory", "--boxes").splitlines()
        role = {w.split("=")[1]: dict(x.split("=", 1) for x in line.split() if "=" in x)["scope"]
                for line in boxes if line.startswith("box account=work") for w in line.split() if w.startswith("role=")}
        self.orvel("mail", "policy", "work", "--archive", role["archive"], "--trash", role["trash"])

        # The whole inbox archived, the run killed while its move's answer was on the wire.
        acted = self.orvel("mail", "act-all", role["inbox"], "archive", "--offline")
        bulk = re.search(r"\bop\W{0,3}(\d+)", acted)
        self.assertIsNotNone(bulk, acted)
        # The account's own operation within the bulk one, which its undo names.
        parts = re.findall(r"\bop=(\d+)", self.orvel("mail", "parts", bulk.group(1)))
        op = int(parts[0]) if parts else int(bulk.group(1))
        self.killed_mid_move(lambda where: sorted(where.get("Archive", [])) == sorted(self.mids))
        self.assertEqual(self.query("SELECT count(*) FROM move_witness")[0][0], CONVERSATIONS)
        self.assertEqual(self.query("SELECT state, count(*) FROM write_job GROUP BY state"), [("sending", CONVERSATIONS)])
        # Every job's message is looked for at once: the source's identities
        # and the arrivals' identities are each fetched once.
        self.assertEqual(self.resumed(), 2)
        self.assertEqual(self.query("SELECT state, count(*) FROM write_job GROUP BY state"), [("applied", CONVERSATIONS)])
        self.assertEachOnceIn("Archive")

        # Undone, and the undo's run killed the same way.
        self.orvel("mail", "undo", str(op), "--offline")
        self.killed_mid_move(lambda where: sorted(where.get("INBOX", [])) == sorted(self.mids))
        self.assertEqual(self.resumed(), 2)
        states = dict(self.query("SELECT state, count(*) FROM write_job GROUP BY state"))
        self.assertEqual(states, {"applied": 2 * CONVERSATIONS})
        self.assertEachOnceIn("INBOX")


if __name__ == "__main__":
    ORVELCTL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
