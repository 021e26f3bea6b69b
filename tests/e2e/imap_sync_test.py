#!/usr/bin/env python3
"""An IMAP account synced by the program, end to end: `orvelctl sync NAME
--once` in fresh processes against a real Dovecot on loopback holding a fixed
realistic mailbox, every stored message compared with what imaplib lists on
the server, after a first pull, after changes behind the program's back, and
after a pull cut short by a dropped connection or a killed process.

    tests/e2e/imap_sync_test.py ORVELCTL
"""
import base64
import glob
import os
import re
import select
import shutil
import signal
import socket
import ssl
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "servers")
sys.path.insert(0, SERVERS)
import imap_put  # noqa: E402
from cut_proxy import listen, receive, send, serve_each  # noqa: E402

ORVELCTL = None
MESSAGES = 300


def server_state(dovecot):
    """Every message of every selectable folder as the server lists it:
    (folder, UIDVALIDITY, UID, seen, flagged, Message-ID, size)."""
    imap = imap_put.connect(dovecot, "alice")
    typ, listed = imap.list()
    rows = set()
    for line in listed:
        found = re.match(rb'\((?P<attrs>[^)]*)\) "[^"]*" (?P<name>.*)$', line)
        if b"\\Noselect" in found.group("attrs"):
            continue
        name = found.group("name").decode().strip('"')
        typ, data = imap.select(imap_put.quoted(name), readonly=True)
        assert typ == "OK", data
        uidvalidity = int(imap.response("UIDVALIDITY")[1][0])
        if not int(data[0]):
            continue
        typ, data = imap.uid("FETCH", "1:*", "(UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
        for item in data:
            if not isinstance(item, tuple):
                continue
            head, header = item
            uid = int(re.search(rb"UID (\d+)", head).group(1))
            flags = re.search(rb"FLAGS \(([^)]*)\)", head).group(1).split()
            size = int(re.search(rb"RFC822\.SIZE (\d+)", head).group(1))
            mid = re.search(rb"<[^>]*>", header)
            rows.add((name, uidvalidity, uid, b"\\Seen" in flags, b"\\Flagged" in flags,
                      mid.group(0).decode() if mid else "", size))
    imap.logout()
    return rows


def database(profile):
    return os.path.join(profile, "orvel.sqlite")


def folder_of(entry):
    """The mailbox name, UIDVALIDITY and UID an entry id names."""
    folder, uidvalidity, uid = entry.rsplit(":", 2)
    encoded = folder.split(":box:", 1)[1]
    name = base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4)).decode()
    return name, int(uidvalidity), int(uid)


def stored_state(profile):
    """Every message the profile holds, in the server's terms."""
    db = sqlite3.connect(f"file:{database(profile)}?mode=ro", uri=True)
    try:
        rows = db.execute("SELECT e.id, e.unread, e.starred, coalesce(h.mid, ''), e.size_estimate "
                          "FROM entries e LEFT JOIN compose_headers h ON h.a=e.a AND h.entry=e.id").fetchall()
    finally:
        db.close()
    listed = []
    for location, unread, starred, mid, size in rows:
        name, uidvalidity, uid = folder_of(location)
        listed.append((name, uidvalidity, uid, not unread, bool(starred), f"<{mid}>" if mid else "", size))
    return listed


class Proxy:
    """A loopback TCP relay to the server that cuts the connection once the
    server has sent `cut_after` bytes through it (None: never); with
    `shared` the budget is one for every connection, so once it is spent
    each new connection is cut at once."""

    def __init__(self, port):
        self.port = port
        self.cut_after = None
        self.shared = False
        self.spent = None
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.cuts = 0
        threading.Thread(target=self.accept, daemon=True).start()

    @property
    def address(self):
        return self.listener.getsockname()[1]

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.port))
            if not self.shared or self.spent is None:
                self.spent = [self.cut_after]
            budget = self.spent if self.shared else [self.cut_after]
            threading.Thread(target=self.pump, args=(client, server, None), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, budget), daemon=True).start()

    def pump(self, source, sink, budget):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if budget is not None and budget[0] is not None:
                    if len(data) >= budget[0]:
                        sink.sendall(data[:budget[0]])
                        self.cuts += 1
                        break
                    budget[0] -= len(data)
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.listener.close()


class Misbehaving(Proxy):
    """The relay, or, with `answer` set, a server of its own on the same port
    that speaks TLS with the test server's certificate and answers each line
    the client sends with `answer(line)` (None: close the connection)."""

    def __init__(self, port, dovecot):
        self.answer = None
        self.greeting = b"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n"
        self.connections = 0
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(os.path.join(dovecot, "tls", "server.pem"), os.path.join(dovecot, "tls", "server.key"))
        super().__init__(port)

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.answer is None:
                server = socket.create_connection(("127.0.0.1", self.port))
                threading.Thread(target=self.pump, args=(client, server, None), daemon=True).start()
                threading.Thread(target=self.pump, args=(server, client, [None]), daemon=True).start()
                continue
            self.connections += 1
            threading.Thread(target=self.serve, args=(client, self.answer), daemon=True).start()

    def serve(self, client, answer):
        try:
            conn = self.tls.wrap_socket(client, server_side=True)
            conn.settimeout(10)
            conn.sendall(self.greeting)
            lines = conn.makefile("rb")
            for line in lines:
                tag = line.split(b" ", 1)[0]
                if b" AUTHENTICATE " in line.upper() and not line.rstrip().upper().endswith(b"PLAIN"):
                    pass  # an initial response follows on the line itself
                elif b" AUTHENTICATE " in line.upper():
                    conn.sendall(b"+ \r\n")
                    lines.readline()
                said = answer(tag, line.split(b" ", 2)[1].upper() if b" " in line else b"")
                if said is None:
                    break
                conn.sendall(said)
        except (OSError, ssl.SSLError):
            pass
        try:
            client.close()
        except OSError:
            pass


class Refusing:
    """A TLS relay to the server (its certificate presented to the client,
    the server reached over TLS trusting the test CA) that answers the
    client's EXAMINE of `folder` itself with `answer` (the words after the
    tag) while `answer` is set; every other line passes as it is. Each
    connection has a thread of its own, reading both sides in turn."""

    def __init__(self, port, dovecot, folder):
        self.port = port
        self.folder = folder.encode()
        self.answer = None
        self.refused = 0
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(os.path.join(dovecot, "tls", "server.pem"), os.path.join(dovecot, "tls", "server.key"))
        self.upstream = ssl.create_default_context(cafile=os.path.join(dovecot, "tls", "ca.pem"))
        self.listener = listen()
        serve_each(self.listener, self.serve)

    @property
    def address(self):
        return self.listener.getsockname()[1]

    def refusal(self, line):
        found = re.match(rb"^(\S+) EXAMINE \"?([^\"\r]*)\"?\r\n$", line, re.IGNORECASE)
        if self.answer is None or not found or found.group(2) != self.folder:
            return None
        self.refused += 1
        return found.group(1) + b" " + self.answer + b"\r\n"

    def serve(self, conn):
        try:
            client = self.tls.wrap_socket(conn, server_side=True)
            server = self.upstream.wrap_socket(socket.create_connection(("127.0.0.1", self.port)),
                                               server_hostname="localhost")
        except (OSError, ssl.SSLError):
            conn.close()
            return
        for s in (client, server):
            s.setblocking(False)
        pending = b""
        try:
            while True:
                readable, _, _ = select.select([client, server], [], [], 30)
                if not readable:
                    break
                if server in readable:
                    data = receive(server)
                    if data is None:
                        break
                    send(client, data)
                if client in readable:
                    data = receive(client)
                    if data is None:
                        break
                    pending += data
                    forward = b""
                    while b"\r\n" in pending:
                        line, pending = pending.split(b"\r\n", 1)
                        line += b"\r\n"
                        said = self.refusal(line)
                        if said is None:
                            forward += line
                        else:
                            send(client, said)
                    if forward:
                        send(server, forward)
        except (OSError, ssl.SSLError):
            pass
        for s in (client, server):
            try:
                s.close()
            except OSError:
                pass

    def close(self):
        self.listener.close()


def capability_then(last):
    """Answers CAPABILITY and sign-in as a server would, then `last`."""
    def answer(tag, verb):
        if verb == b"CAPABILITY":
            return b"* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + b" OK done\r\n"
        if verb in (b"LOGIN", b"AUTHENTICATE"):
            return tag + b" OK signed in\r\n"
        return last(tag, verb)
    return answer


class ImapSync(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="orvel-e2e-sync-")
        os.chmod(cls.scratch, 0o755)
        cls.dovecot = os.path.join(cls.scratch, "dovecot")
        subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "start", cls.dovecot], check=True,
                       env=dict(os.environ, DOVECOT_RAWLOG="1"), stdout=subprocess.DEVNULL)
        cls.ports = imap_put.ports_of(cls.dovecot)
        subprocess.run([sys.executable, os.path.join(SERVERS, "mail_corpus.py"),
                        os.path.join(cls.dovecot, "mail", "alice"), "--messages", str(MESSAGES), "--seed", "7"],
                       check=True, stdout=subprocess.DEVNULL)
        cls.env = dict(os.environ, SSL_CERT_FILE=os.path.join(cls.dovecot, "tls", "ca.pem"))
        cls.profiles = 0

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "stop", cls.dovecot], stdout=subprocess.DEVNULL)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def orvel(self, profile, *words, check=True, stdin=None):
        p = subprocess.run([ORVELCTL, "--profile", profile, *words], env=self.env, input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        if check and p.returncode != 0:
            raise AssertionError(f"{words} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
        return p

    def profile(self, port=None):
        type(self).profiles += 1
        path = os.path.join(self.scratch, f"profile{self.profiles}")
        os.makedirs(path, mode=0o700)
        self.orvel(path, "credentials", "file")
        self.orvel(path, "account", "add", "imap", "--name", "work", "--host", "localhost", "--port",
                   str(port or self.ports["imaps"]), "--tls", "implicit", "--user", "alice", "--read-only",
                   stdin="secret\n")
        return path

    def sync(self, profile, check=True):
        return self.orvel(profile, "sync", "work", "--once", check=check)

    def assertMatchesServer(self, profile):
        stored = stored_state(profile)
        self.assertEqual(len(stored), len(set(stored)), "a message is stored twice")
        self.assertEqual(sorted(set(stored)), sorted(server_state(self.dovecot)))

    def assertPositionsHeld(self, profile):
        """A folder's finished position (UIDVALIDITY:top[:modseq]) claims every
        message up to its top UID: each of them must be stored."""
        db = sqlite3.connect(f"file:{database(profile)}?mode=ro", uri=True)
        try:
            positions = db.execute("SELECT stream, checkpoint FROM checkpoints WHERE a='work'").fetchall()
        finally:
            db.close()
        stored = {row[:3] for row in stored_state(profile)}
        server = {row[:3] for row in server_state(self.dovecot)}
        for stream, checkpoint in positions:
            pieces = (checkpoint or "").split(":")
            if not all(piece.isdigit() for piece in pieces) or len(pieces) < 2:
                continue  # unfinished, or no position of a pass
            uidvalidity, top = int(pieces[0]), int(pieces[1])
            name, _ = folder_of(stream + ":0:0")[:2]
            claimed = {m for m in server if m[0] == name and m[1] == uidvalidity and m[2] <= top}
            self.assertEqual(claimed - stored, set(), (stream, checkpoint))

    def put(self, folder, subject, *flags):
        message = (f"From: Bob <bob@example.com>\r\nTo: alice@example.org\r\nSubject: {subject}\r\n"
                   f"Message-ID: <{subject.replace(' ', '.')}.{time.time_ns()}@example.com>\r\n"
                   f"Date: Fri, 01 Mar 2024 10:00:00 +0000\r\n\r\n{subject}\r\n").encode()
        subprocess.run([sys.executable, os.path.join(SERVERS, "imap_put.py"), "put", self.dovecot, "alice", folder,
                        *flags], input=message, check=True, stdout=subprocess.DEVNULL)

    def on_server(self, *calls):
        """Runs (method, args...) calls on one imaplib session."""
        imap = imap_put.connect(self.dovecot, "alice")
        try:
            for method, *args in calls:
                typ, data = getattr(imap, method)(*args)
                self.assertEqual(typ, "OK", (method, args, data))
        finally:
            imap.logout()

    def uids(self, folder):
        imap = imap_put.connect(self.dovecot, "alice")
        imap.select(imap_put.quoted(folder), readonly=True)
        typ, data = imap.uid("SEARCH", "ALL")
        imap.logout()
        return [int(u) for u in data[0].split()]

    def sessions(self):
        return set(glob.glob(os.path.join(self.dovecot, "rawlog", "alice", "*.in")))

    def test_a_full_pull_stores_exactly_the_servers_messages(self):
        p = self.profile()
        self.sync(p)
        self.assertGreaterEqual(len(stored_state(p)), MESSAGES)
        self.assertMatchesServer(p)

    def test_a_resync_after_nothing_changed_reads_no_message_again(self):
        p = self.profile()
        self.sync(p)
        before = self.sessions()
        self.sync(p)
        sent = b"".join(open(f, "rb").read() for f in sorted(self.sessions() - before))
        self.assertTrue(sent, "the resync opened no session")
        commands = sent.upper()
        for reread in (b"BODY[", b"BODY.PEEK[", b"RFC822", b"BODYSTRUCTURE", b"ENVELOPE"):
            self.assertNotIn(reread, commands)
        self.assertTrue(b"QRESYNC" in commands or b"CONDSTORE" in commands or b"CHANGEDSINCE" in commands,
                        commands[:2000])
        self.assertMatchesServer(p)

    def test_each_change_behind_the_programs_back_is_synced(self):
        p = self.profile()
        self.sync(p)
        inbox = self.uids("INBOX")
        work = self.uids("Work")

        def flags():
            # about 1 % of the messages
            touched = inbox[::max(1, len(inbox) // 3)][:3]
            calls = [("select", "INBOX")]
            for n, uid in enumerate(touched):
                calls.append(("uid", "STORE", str(uid), "+FLAGS" if n % 2 else "-FLAGS", "(\\Seen)"))
                calls.append(("uid", "STORE", str(uid), "+FLAGS", "(\\Flagged)"))
            self.on_server(*calls)

        def expunge():
            self.on_server(("select", "INBOX"), ("uid", "STORE", f"{inbox[1]},{inbox[-2]}", "+FLAGS", "(\\Deleted)"),
                           ("expunge",))

        def new_mail():
            self.put("INBOX", "fresh one")
            self.put("Work", "fresh two", "\\Seen")

        def move():
            self.on_server(("select", "Work"), ("uid", "MOVE", str(work[0]), "Archive"))

        cases = [
            ("flags of 1 % changed", flags),
            ("messages expunged", expunge),
            ("new mail", new_mail),
            ("a message moved between folders", move),
            ("a folder created", lambda: (self.on_server(("create", "Projects")), self.put("Projects", "in projects"))),
            ("a folder renamed", lambda: self.on_server(("rename", "Projects", "Projects-2024"))),
            ("a folder deleted", lambda: self.on_server(("delete", "Projects-2024"))),
            ("UIDVALIDITY changed", lambda: (
                subprocess.run([sys.executable, os.path.join(SERVERS, "imap_put.py"), "recreate", self.dovecot,
                                "alice", "Lists"], check=True, stdout=subprocess.DEVNULL),
                self.put("Lists", "after the new validity"))),
        ]
        for name, change in cases:
            with self.subTest(change=name):
                change()
                self.sync(p)
                self.assertMatchesServer(p)

    def test_a_pull_cut_by_a_dropped_connection_ends_as_an_uninterrupted_one(self):
        proxy = Proxy(int(self.ports["imaps"]))
        try:
            p = self.profile(proxy.address)
            # The first cut holds for the whole sync, reconnections included,
            # so the pull must stop part-way; the others cut each connection.
            for cut_after, shared in ((60_000, True), (6_000, False), (20_000, False), (60_000, False)):
                with self.subTest(cut_after=cut_after, shared=shared):
                    proxy.cut_after = cut_after
                    proxy.shared = shared
                    proxy.spent = None
                    self.sync(p, check=False)
                    stored = set(stored_state(p))
                    if shared:
                        self.assertTrue(0 < len(stored) < MESSAGES, len(stored))
                    self.assertEqual(stored - server_state(self.dovecot), set())
                    self.assertPositionsHeld(p)
            self.assertGreater(proxy.cuts, 0)
            proxy.cut_after = None
            self.sync(p)
            self.assertMatchesServer(p)
        finally:
            proxy.close()

    def test_a_pull_killed_midway_ends_as_an_uninterrupted_one(self):
        p = self.profile()
        sync = subprocess.Popen([ORVELCTL, "--profile", p, "sync", "work", "--once"], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stored = 0
        try:
            for _ in range(2000):
                if sync.poll() is not None:
                    break
                try:
                    stored = len(stored_state(p))
                except (sqlite3.Error, AssertionError):
                    stored = 0
                if stored:
                    break
                time.sleep(0.005)
        finally:
            if sync.poll() is None:
                os.kill(sync.pid, signal.SIGKILL)
            sync.wait()
        self.assertLess(stored, MESSAGES, "the pull ended before it could be killed")
        self.assertPositionsHeld(p)
        self.sync(p)
        self.assertMatchesServer(p)
        # What a person sees is what an uninterrupted pull gives, and the
        # profile is sound.
        whole = self.profile()
        self.sync(whole)
        self.assertEqual(self.orvel(p, "stats").stdout, self.orvel(whole, "stats").stdout)
        self.assertTrue(self.orvel(p, "integrity").stdout.startswith('ok=true integrity=["ok"] '))

    def test_a_server_that_refuses_throttles_or_answers_garbage_gives_a_fault_and_keeps_the_position(self):
        server = Misbehaving(int(self.ports["imaps"]), self.dovecot)
        try:
            p = self.profile(server.address)
            self.sync(p)
            before = stored_state(p)
            db = sqlite3.connect(f"file:{database(p)}?mode=ro", uri=True)
            positions = db.execute("SELECT * FROM checkpoints ORDER BY stream").fetchall()
            db.close()
            unavailable = ("orvelctl: The mail provider is temporarily unavailable. "
                           "(reason=serverUnavailable, domain=client)\n")
            unreadable = "orvelctl: Tovra could not interpret the mail response. (reason=invalidResponse, domain=client)\n"
            cases = [
                ("refuses at the greeting", b"* BYE [UNAVAILABLE] not now\r\n", lambda tag, verb: None, unavailable),
                ("refuses every command", None,
                 capability_then(lambda tag, verb: tag + b" NO [UNAVAILABLE] not now\r\n"), unavailable),
                # backs off and tries again a few times within the run, then gives up
                ("throttles", None, capability_then(lambda tag, verb: tag + b" NO [LIMIT] slow down\r\n"),
                 re.compile(r"orvelctl: The provider asked Tovra to retry after \d+ seconds\.\n")),
                ("answers garbage", None, capability_then(lambda tag, verb: b"\x00\xff)) (garbage \"\r\n"), unreadable),
                ("greets with garbage", b"HTTP/1.1 400 Bad Request\r\n\r\n", lambda tag, verb: None, unreadable),
            ]
            for name, greeting, answer, said in cases:
                with self.subTest(server=name):
                    server.greeting = greeting or b"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n"
                    server.connections = 0
                    server.answer = answer
                    r = self.sync(p, check=False)
                    self.assertNotEqual(r.returncode, 0)
                    if isinstance(said, str):
                        self.assertEqual(r.stderr, said)
                    else:
                        self.assertRegex(r.stderr, said)
                    self.assertLessEqual(server.connections, 8)  # never a spin
                    db = sqlite3.connect(f"file:{database(p)}?mode=ro", uri=True)
                    self.assertEqual(db.execute("SELECT * FROM checkpoints ORDER BY stream").fetchall(), positions)
                    db.close()
                    self.assertEqual(stored_state(p), before)
            server.answer = None
            self.sync(p)
            self.assertMatchesServer(p)
        finally:
            server.close()


    def test_a_folder_the_server_will_not_open_is_left_while_the_others_sync(self):
        # Archive comes right after INBOX in the order of the pull, so that
        # the folders after it show whether the run went on.
        server = Refusing(int(self.ports["imaps"]), self.dovecot, "Archive")
        try:
            whole = server_state(self.dovecot)
            others = sorted(row for row in whole if row[0] != "Archive")
            self.assertTrue({row[0] for row in others} >= {"INBOX", "Sent", "Work", "Lists"})
            cases = [
                ("NO", b"NO no such folder"),
                ("NO [NONEXISTENT]", b"NO [NONEXISTENT] gone"),
                ("NO [NOPERM]", b"NO [NOPERM] not yours"),
                ("BAD", b"BAD not now"),
                # a proxy whose backend for that folder is broken or down
                ("NO [SERVERBUG]", b"NO [SERVERBUG] internal error"),
                ("NO [UNAVAILABLE]", b"NO [UNAVAILABLE] backend down"),
            ]
            for name, answer in cases:
                with self.subTest(answer=name):
                    server.answer = answer
                    server.refused = 0
                    p = self.profile(server.address)
                    # The run and the next one store every other folder.
                    for _ in range(2):
                        r = self.sync(p, check=False)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(sorted(stored_state(p)), others)
                    self.assertGreaterEqual(server.refused, 2)
                    # Once it opens again, the folder is read whole.
                    server.answer = None
                    self.sync(p)
                    self.assertMatchesServer(p)
        finally:
            server.close()

    def test_the_demonstration_sync_writes_nothing_into_a_profile_with_a_real_account(self):
        # The account's engine runs have left a demonstration record behind.
        p = self.profile()
        self.sync(p)
        before = stored_state(p)
        refused = self.orvel(p, "sync", "--once", check=False)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stdout, "")
        self.assertEqual(refused.stderr,
                         "orvelctl: this profile holds a mail account, and `sync --once` fills demonstration "
                         "profiles only; sync an account with `sync NAME --once`. Nothing was done.\n")
        db = sqlite3.connect(f"file:{database(p)}?mode=ro", uri=True)
        try:
            self.assertEqual(db.execute("SELECT id, kind FROM accounts").fetchall(), [("work", "imap")])
            self.assertEqual(db.execute("SELECT count(*) FROM conversations WHERE a<>'work'").fetchone(), (0,))
        finally:
            db.close()
        self.assertEqual(stored_state(p), before)
        self.assertMatchesServer(p)

    def test_a_body_fetched_for_reading_is_found_by_the_offline_search_at_once(self):
        p = self.profile()
        word = f"quokkabody{time.time_ns()}"
        mid = f"hydrated.{time.time_ns()}@example.com"
        # Not in the inbox, so the sync's body warm-up leaves it to the reader.
        message = (f"From: Bob <bob@example.com>\r\nTo: alice@example.org\r\nSubject: plain subject\r\n"
                   f"Message-ID: <{mid}>\r\nDate: Fri, 01 Mar 2024 10:00:00 +0000\r\n\r\n"
                   f"The body alone says {word}.\r\n").encode()
        subprocess.run([sys.executable, os.path.join(SERVERS, "imap_put.py"), "put", self.dovecot, "alice", "Work"],
                       input=message, check=True, stdout=subprocess.DEVNULL)
        self.sync(p)
        db = sqlite3.connect(f"file:{database(p)}?mode=ro", uri=True)
        try:
            (conversation, cached), = db.execute(
                "SELECT e.conversation, (SELECT count(*) FROM parts t WHERE t.a=e.a AND t.entry=e.id AND "
                "t.original IS NOT NULL) FROM entries e JOIN compose_headers h ON h.a=e.a AND h.entry=e.id "
                "WHERE h.mid=?", (mid,)).fetchall()
        finally:
            db.close()
        self.assertEqual(cached, 0, "the sync already fetched the body")
        self.assertEqual(self.orvel(p, "search", word, "--offline").stdout, "")
        self.orvel(p, "reader", "work", conversation, "--hydrate")
        found = self.orvel(p, "search", word, "--offline").stdout.splitlines()
        self.assertEqual([line.split("\t")[:2] for line in found], [[conversation, "work"]])


if __name__ == "__main__":
    ORVELCTL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
