#!/usr/bin/env python3
"""Mail written and sent from the command line, end to end: the program as a
person runs it (fresh processes, the password on standard input, the body on
standard input) composes a draft of a read-only IMAP account, attaches a file
and schedules it; while the engine runs (`watch --events outgoing`) it goes out
through a real Postfix on loopback, which signs the sender in through the real
Dovecot and delivers into it. Python's imaplib then reads what arrived and
Python's email parses it. The password lives in a real gnome-keyring on a
session bus of the test's own.

    dbus-run-session -- tests/e2e/mail_send_test.py ORVELCTL
"""
import email
import email.policy
import hashlib
import imaplib
import os
import re
import select
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "servers")
sys.path.insert(0, HERE)
sys.path.insert(0, SERVERS)
from cut_proxy import listen, receive, send, serve_each  # noqa: E402
from imap_account_test import start_keyring  # noqa: E402
ORVELCTL = None

# The engine holds a scheduled message for at least its undo hold: ten
# seconds. The earliest moment it takes is a little after that.
HOLD_MS = 10_000
SUBJECT = "Grüße aus Köln – ça va?"
# A line that starts with a dot, and a line that is a dot alone: on the wire
# both are dot-stuffed, and the receiver must see them as written.
BODY = "Hello Bob,\n.a line that starts with a dot\n.\nthe end\n"
UNSUPPORTED = "orvelctl: unsupported send command or requires fixture profile"


class Orvel:
    def __init__(self, profile, ca):
        self.profile = profile
        self.env = dict(os.environ, SSL_CERT_FILE=ca)

    def run(self, *words, stdin=None, check=True, timeout=120):
        p = subprocess.run([ORVELCTL, "--profile", self.profile, *words], env=self.env, input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
        if check and p.returncode != 0:
            raise AssertionError(f"{words} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
        return p


def fields(line):
    """The key=value pairs of one plain output line (values without spaces)."""
    return dict(w.split("=", 1) for w in line.split() if "=" in w)


class Mailboxes:
    """One user's mailboxes as imaplib sees them."""

    def __init__(self, port, ca, user, password):
        self.port, self.ca, self.user, self.password = port, ca, user, password

    def __enter__(self):
        self.imap = imaplib.IMAP4_SSL("localhost", self.port, ssl_context=ssl.create_default_context(cafile=self.ca))
        self.imap.login(self.user, self.password)
        return self

    def __exit__(self, *exc):
        self.imap.logout()

    def boxes(self):
        typ, data = self.imap.list()
        assert typ == "OK", data
        return sorted(line.decode().rsplit(' "/" ', 1)[1].strip('"') for line in data)

    def state(self):
        """Per mailbox: its UIDVALIDITY, and each message's UID, flags and bytes."""
        out = {}
        for box in self.boxes():
            typ, _ = self.imap.select(f'"{box}"', readonly=True)
            assert typ == "OK", box
            validity = self.imap.response("UIDVALIDITY")[1]
            typ, data = self.imap.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[])")
            messages = []
            for item in data:
                if isinstance(item, tuple):
                    head = item[0].decode()
                    uid = int(re.search(r"UID (\d+)", head).group(1))
                    flags = re.search(r"FLAGS \(([^)]*)\)", head).group(1)
                    messages.append((uid, flags, item[1]))
            out[box] = (validity, sorted(messages))
            self.imap.close()
        return out

    def raw(self, box):
        return [raw for _, _, raw in self.state()[box][1]]

    def messages(self, box):
        return [email.message_from_bytes(raw, policy=email.policy.default) for raw in self.raw(box)]


class Relay:
    """A loopback relay between the engine and the Postfix, over TLS on both
    sides (served with the Postfix's own certificate), that passes every
    connection on unchanged, except that, once armed with a step, the first
    connection that reaches the step stops there: `reached` is set and the
    relay waits for `go` (the test kills the engine meanwhile), then ends the
    connection without passing the step on. Steps: "connect" (the connection
    is open), a command word (the client sent it; the server never sees it)
    and "dot" (the server answered the message's final dot; the client never
    sees the answer). It counts the DATA commands the server was given."""

    def __init__(self, cert, key, ca, port):
        self.port_to = int(port)
        self.server_side = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_side.load_cert_chain(cert, key)
        self.client_side = ssl.create_default_context(cafile=ca)
        self.listener = listen(8)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.step = None
        self.reached = threading.Event()
        self.go = threading.Event()
        self.data_commands = 0
        serve_each(self.listener, self.serve)

    def arm(self, step):
        with self.lock:
            self.step = step
            self.reached.clear()
            self.go.clear()

    def take(self, step):
        """Whether this is the armed step; it fires once."""
        with self.lock:
            if self.step != step:
                return False
            self.step = None
        self.reached.set()
        self.go.wait(120)
        return True

    def serve(self, conn):
        client = upstream = None
        try:
            if self.take("connect"):
                return
            client = self.server_side.wrap_socket(conn, server_side=True)
            upstream = self.client_side.wrap_socket(socket.create_connection(("127.0.0.1", self.port_to)),
                                                    server_hostname="localhost")
            self.pump(client, upstream)
        except (OSError, ssl.SSLError):
            pass
        finally:
            for s in (client, upstream, conn):
                if s is None:
                    continue
                try:
                    s.close()
                except OSError:
                    pass

    def pump(self, client, upstream):
        for s in (client, upstream):
            s.setblocking(False)
        lines = b""  # the client's command not yet passed on
        data = False  # the client sends the message
        sent = b""
        dot = False  # the final dot went to the server
        answer = b""
        while True:
            readable, _, _ = select.select([client, upstream], [], [], 120)
            if not readable:
                return
            if upstream in readable:
                got = receive(upstream)
                if got is None:
                    return
                if dot:
                    answer += got
                    if b"\r\n" in answer:
                        dot = False
                        if self.take("dot"):
                            return
                        got = answer
                        answer = b""
                    else:
                        continue
                if got:
                    send(client, got)
            if client in readable:
                got = receive(client)
                if got is None:
                    return
                if data:
                    sent += got
                    send(upstream, got)
                    if sent.endswith(b"\r\n.\r\n"):
                        data, sent, dot = False, b"", True
                    continue
                lines += got
                while b"\r\n" in lines:
                    line, lines = lines.split(b"\r\n", 1)
                    word = line.split(b" ", 1)[0].upper().decode("ascii", "replace")
                    if self.take(word):
                        return
                    if word == "DATA":
                        with self.lock:
                            self.data_commands += 1
                        data = True
                    send(upstream, line + b"\r\n")
                    if data and lines:
                        sent, lines = lines, b""
                        send(upstream, sent)

    def close(self):
        self.listener.close()


class MailSend(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="orvel-e2e-send-")
        os.chmod(cls.scratch, 0o755)
        start_keyring(os.path.join(cls.scratch, "home"))
        cls.mail = os.path.join(cls.scratch, "postfix")
        subprocess.run(["bash", os.path.join(SERVERS, "postfix.sh"), "start", cls.mail], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(cls.mail, "ports")) as ports:
            cls.smtp = dict(line.split() for line in ports)
        with open(os.path.join(cls.mail, "dovecot", "ports")) as ports:
            cls.imaps = int(dict(line.split() for line in ports)["imaps"])
        cls.ca = os.path.join(cls.mail, "dovecot", "tls", "ca.pem")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["bash", os.path.join(SERVERS, "postfix.sh"), "stop", cls.mail], stdout=subprocess.DEVNULL)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def mailboxes(self, user):
        return Mailboxes(self.imaps, self.ca, user, {"alice": "secret", "bob": "hunter2"}[user])

    def account(self, name, *smtp):
        """A profile with alice's read-only IMAP account, sending through `smtp`."""
        path = os.path.join(self.scratch, name)
        os.makedirs(path, mode=0o700)
        o = Orvel(path, self.ca)
        added = o.run("account", "add", "imap", "--name", "work", "--host", "localhost", "--port", str(self.imaps),
                      "--tls", "implicit", "--user", "alice", "--read-only", "--address", "alice@example.org",
                      *smtp, stdin="secret\n")
        self.assertEqual(added.stdout, "added work read_only=true secret=keychain\n")
        o.run("sync", "work", "--once")
        return o

    def smtp_tested(self, o):
        """The outgoing server the account was added with is the one it sends through."""
        p = o.run("provider-facts", "work")
        got = dict(line.split(": ", 1) for line in p.stdout.splitlines())
        return got.get("smtp.host"), got.get("smtp.port")

    def compose(self, o, *mode):
        p = o.run("mail", "compose", "work", *mode)
        line = fields(p.stdout)
        self.assertEqual(p.stdout.count("\n"), 1, p.stdout)
        return line

    def send_soon(self, o, draft, revision):
        """Schedules the draft for the earliest moment the engine takes and runs
        the engine until the message is accepted and its Sent copy filed."""
        p = o.run("mail", "send-later", draft, revision, str(int(time.time() * 1000) + HOLD_MS + 1000))
        first = p.stdout.splitlines()[0]
        self.assertRegex(first, r"^action_id=\d+ state=scheduled filing=\w+$")
        self.assertRegex(p.stdout.splitlines()[1], r"^  scheduled_ms=Some\(\d+\) released_ms=None late_ms=None$")
        op = fields(first)["action_id"]
        events = []
        # Looking for the server's own Sent copy takes the engine a few
        # seconds after the message was accepted: each run gives it time.
        for _ in range(8):
            w = o.run("watch", "--events", "outgoing", "--duration-ms", "15000", timeout=60)
            events += [line for line in w.stdout.splitlines() if line.startswith(f"outgoing_id={op} ")]
            shown = o.run("mail", "outgoing", op).stdout
            if "state=accepted filing=filed" in shown:
                return op, shown, events
        self.fail(f"never sent: {shown}\n{events}")

    def test_a_draft_is_written_given_a_file_scheduled_and_sent_once(self):
        o = self.account("send", "--smtp", f"localhost:{self.smtp['submissions']}")
        self.assertEqual(self.smtp_tested(o), ("localhost", self.smtp["submissions"]))
        with self.mailboxes("alice") as alice:
            alice_before = alice.state()
        with self.mailboxes("bob") as bob:
            bob_before = len(bob.state()["INBOX"][1])

        d = self.compose(o)
        self.assertEqual({k: d[k] for k in ("revision", "mode", "to", "from", "thread")},
                         {"revision": "1", "mode": "New", "to": "0", "from": "alice@example.org", "thread": "-"})
        draft = d["draft"]
        saved = o.run("mail", "draft-save", draft, "1", "--to", "bob@example.org", "--subject", SUBJECT,
                      "--body-stdin", stdin=BODY)
        s = fields(saved.stdout)
        self.assertEqual((s["revision"], s["to"], s["body_bytes"]), ("2", "1", str(len(BODY.encode()))))

        # A stale revision is refused and changes nothing.
        stale = o.run("mail", "draft-save", draft, "1", "--subject", "changed", check=False)
        self.assertEqual((stale.returncode, stale.stdout, stale.stderr),
                         (1, "", "orvelctl: The mailbox changed. Refresh and try again.\n"))
        self.assertEqual(o.run("mail", "draft-show", draft).stdout, saved.stdout)

        payload = bytes(range(256)) * 40 + "é\r\n.\r\n".encode()
        path = os.path.join(self.scratch, "Bericht März.bin")
        with open(path, "wb") as f:
            f.write(payload)
        a = o.run("mail", "attach", draft, path, "--mime", "application/octet-stream").stdout
        self.assertRegex(a, r'^attached id=\S+ name="Bericht März.bin" mime=application/octet-stream '
                            rf'size={len(payload)} state=Ready revision=3 ms=\d+ sha256=\S+\n$')
        self.assertEqual(fields(a)["sha256"], hashlib.sha256(payload).hexdigest())
        files = o.run("mail", "draft-show", draft, "--files", "--wait").stdout.splitlines()
        self.assertEqual(files[0], "revision=3 files=1")
        self.assertIn("state=Ready blob=true", files[1])

        op, shown, events = self.send_soon(o, draft, "3")
        self.assertRegex(shown, r"^action_id=\d+ state=accepted filing=filed\n"
                                r"  scheduled_ms=Some\(\d+\) released_ms=Some\(\d+\) late_ms=Some\(\d+\)\n"
                                r"waiting=None next_try_in_ms=None\n$")
        self.assertIn(f"outgoing_id={op} account=work state=accepted", "\n".join(events))
        # The draft became the message: it is gone, and cannot be sent again.
        again = o.run("mail", "send-later", draft, "3", str(int(time.time() * 1000) + HOLD_MS + 1000), check=False)
        self.assertEqual((again.returncode, again.stdout), (1, ""))
        gone = o.run("mail", "draft-show", draft, check=False)
        self.assertEqual((gone.returncode, gone.stdout), (1, ""))

        with self.mailboxes("bob") as bob:
            inbox = bob.raw("INBOX")
        self.assertEqual(len(inbox), bob_before + 1)
        got = email.message_from_bytes(inbox[-1], policy=email.policy.default)
        self.assertEqual(got["Subject"], SUBJECT)
        self.assertEqual(got["From"].addresses[0].addr_spec, "alice@example.org")
        self.assertEqual([a.addr_spec for a in got["To"].addresses], ["bob@example.org"])
        self.assertIsNone(got["Bcc"])
        # The subject travels as encoded words: its raw header is ASCII.
        head = inbox[-1].split(b"\r\n\r\n", 1)[0].decode("ascii")
        self.assertIn("Subject: =?", head)
        self.assertNotIn("Grüße", head)
        text = got.get_body(preferencelist=("plain",))
        self.assertEqual(text.get_content().replace("\r\n", "\n"), BODY)
        attachments = list(got.iter_attachments())
        self.assertEqual(len(attachments), 1)
        self.assertEqual(attachments[0].get_filename(), "Bericht März.bin")
        self.assertEqual(attachments[0].get_content_type(), "application/octet-stream")
        self.assertEqual(attachments[0].get_content(), payload)
        self.assertTrue(got["Message-ID"])

        # The read-only account's mailbox: only its Sent copy is new.
        with self.mailboxes("alice") as alice:
            alice_after = alice.state()
        sent_before = alice_before.pop("Sent")
        sent_after = alice_after.pop("Sent")
        self.assertEqual(alice_after, alice_before)
        self.assertEqual(sent_after[0], sent_before[0])
        self.assertEqual(sent_after[1][:len(sent_before[1])], sent_before[1])
        self.assertEqual(len(sent_after[1]), len(sent_before[1]) + 1)
        copy = email.message_from_bytes(sent_after[1][-1][2], policy=email.policy.default)
        self.assertEqual(copy["Message-ID"], got["Message-ID"])
        self.assertEqual(copy["Subject"], SUBJECT)

        # At most once: more engine time, another sync and a release of due
        # messages send nothing more.
        o.run("watch", "--events", "outgoing", "--duration-ms", "3000")
        self.assertEqual(o.run("mail", "later-now").stdout, "Count(0)\n")
        o.run("mail", "outgoing", op, "--sync-first")
        with self.mailboxes("bob") as bob:
            self.assertEqual(len(bob.messages("INBOX")), bob_before + 1)
        listed = o.run("mail", "outgoing-list", "work").stdout.splitlines()
        mine = [line for line in listed if line.startswith(f"action_id={op} ")]
        self.assertEqual(len(mine), 1, listed)
        self.assertIn(' subject="Grüße aus Köln – ça va?" text="Hello Bob,\\n.a line that starts with a dot\\n.\\n'
                      'the end\\n" state=accepted ', mine[0])

    def test_a_reply_names_the_message_it_answers(self):
        o = self.account("reply", "--smtp", f"localhost:{self.smtp['submission']}", "--smtp-starttls")
        # Bob writes to alice through the same Postfix, as a mail program would.
        question = email.message.EmailMessage()
        question["From"] = "bob@example.org"
        question["To"] = "alice@example.org"
        question["Subject"] = "Lunch on Friday?"
        question["Message-ID"] = email.utils.make_msgid(domain="example.org")
        question.set_content("Shall we?\n")
        with smtplib.SMTP_SSL("localhost", int(self.smtp["submissions"]),
                              context=ssl.create_default_context(cafile=self.ca)) as s:
            s.login("bob", "hunter2")
            s.send_message(question)
        # It lands a moment later; the account takes it in on a sync.
        entry = None
        for _ in range(50):
            o.run("sync", "work", "--once")
            for thread in o.run("list", "work", "--scope", "INBOX", "--ids-only", "--limit", "50").stdout.split():
                shown = o.run("show", thread, "--hydrate").stdout
                if "Lunch on Friday?" in shown:
                    entry = re.search(r"^message=(\S+) ", shown, re.M).group(1)
            if entry:
                break
            time.sleep(0.2)
        self.assertIsNotNone(entry, "the question never arrived")

        d = self.compose(o, "reply", entry)
        self.assertEqual((d["mode"], d["to"]), ("Reply", "1"))
        self.assertNotEqual(d["thread"], "-")
        shown = o.run("mail", "draft-show", d["draft"], "--recipients").stdout
        self.assertIn("bob@example.org", shown)
        saved = fields(o.run("mail", "draft-save", d["draft"], d["revision"], "--prepend-stdin",
                             stdin="Yes, at noon.\n").stdout)
        with self.mailboxes("bob") as bob:
            before = len(bob.messages("INBOX"))
        self.send_soon(o, d["draft"], saved["revision"])
        with self.mailboxes("bob") as bob:
            inbox = bob.messages("INBOX")
        self.assertEqual(len(inbox), before + 1)
        answer = inbox[-1]
        self.assertEqual(answer["In-Reply-To"], question["Message-ID"])
        self.assertIn(question["Message-ID"], answer["References"].split())
        self.assertTrue(answer["Subject"].endswith("Lunch on Friday?"), answer["Subject"])
        text = answer.get_body(preferencelist=("plain",)).get_content().replace("\r\n", "\n")
        self.assertTrue(text.startswith("Yes, at noon.\n"), text)
        self.assertIn("> Shall we?", text)

    def test_without_tested_outgoing_settings_nothing_is_sent_until_they_are_tested(self):
        o = self.account("untested")
        d = self.compose(o)
        saved = fields(o.run("mail", "draft-save", d["draft"], "1", "--to", "bob@example.org", "--subject",
                             "after the test", "--body-stdin", stdin="Sent once the server was tested.\n").stdout)
        with self.mailboxes("bob") as bob:
            before = len(bob.messages("INBOX"))
        refused = o.run("mail", "send-later", d["draft"], saved["revision"],
                        str(int(time.time() * 1000) + HOLD_MS + 1000), check=False)
        self.assertEqual((refused.returncode, refused.stdout), (1, ""))
        self.assertIn("reason=smtpTestRequired", refused.stderr)
        self.assertEqual(o.run("mail", "outgoing-list", "work").stdout, "")

        tested = o.run("mail", "smtp", "work", "--host", "localhost", "--port", self.smtp["submissions"],
                       "--tls", "implicit", "--filing", "append", "--user", "alice", "--password-stdin",
                       stdin="secret\n", check=False)
        if tested.stderr.strip() == UNSUPPORTED:
            self.skipTest("the program has no `mail smtp` word yet")
        self.assertEqual((tested.returncode, tested.stdout, tested.stderr), (0, "state=smtp-tested\n", ""))
        self.assertNotIn("secret", tested.stdout + tested.stderr)
        self.assertEqual(self.smtp_tested(o), ("localhost", self.smtp["submissions"]))
        self.send_soon(o, d["draft"], saved["revision"])
        with self.mailboxes("bob") as bob:
            inbox = bob.messages("INBOX")
        self.assertEqual(len(inbox), before + 1)
        self.assertEqual(inbox[-1]["Subject"], "after the test")

    def outgoing_state(self, o, op):
        return fields(o.run("mail", "outgoing", op).stdout.splitlines()[0])["state"]

    def run_until(self, o, op, states, rounds=12):
        """Runs the engine until the message is in one of `states`."""
        for _ in range(rounds):
            state = self.outgoing_state(o, op)
            if state in states:
                return state
            o.run("watch", "--events", "outgoing", "--duration-ms", "5000", timeout=60)
        self.fail(f"message {op} is {state}, not one of {states}")

    def test_a_send_killed_before_its_data_goes_out_once_and_one_killed_after_is_never_sent_again(self):
        tls = os.path.join(self.mail, "dovecot", "tls")
        relay = Relay(os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"), self.ca,
                      self.smtp["submissions"])
        self.addCleanup(relay.close)
        o = self.account("killed", "--smtp", f"localhost:{relay.port}")
        # Killed before the message left: it goes out on the next run, once.
        # Killed once the server took it: uncertain, and never sent twice.
        steps = [("connect", "accepted"), ("EHLO", "accepted"), ("AUTH", "accepted"), ("MAIL", "accepted"),
                 ("RCPT", "accepted"), ("dot", "unconfirmed")]
        for step, end in steps:
            with self.subTest(step=step):
                subject = f"killed at {step}"
                d = self.compose(o)
                saved = fields(o.run("mail", "draft-save", d["draft"], "1", "--to", "bob@example.org", "--subject",
                                     subject, "--body-stdin", stdin=f"Sent once, whatever happened at {step}.\n").stdout)
                p = o.run("mail", "send-later", d["draft"], saved["revision"],
                          str(int(time.time() * 1000) + HOLD_MS + 1000))
                op = fields(p.stdout.splitlines()[0])["action_id"]
                relay.arm(step)
                data_before = relay.data_commands
                engine = subprocess.Popen([ORVELCTL, "--profile", o.profile, "watch", "--events", "outgoing",
                                           "--duration-ms", "60000"], env=o.env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(relay.reached.wait(60), f"the delivery never reached {step}")
                    engine.send_signal(signal.SIGKILL)
                    engine.wait(30)
                finally:
                    if engine.poll() is None:
                        engine.kill()
                        engine.wait()
                    relay.go.set()
                # The next engine may already have taken it up again.
                after_kill = self.outgoing_state(o, op)
                if end == "unconfirmed":
                    self.assertIn(after_kill, {"uncertain", "unconfirmed"})
                else:
                    self.assertIn(after_kill, {"held", "submitting", "accepted"})
                self.assertEqual(self.run_until(o, op, {"accepted", "unconfirmed", "rejected", "canceled"}), end)
                # More engine time sends nothing more.
                o.run("watch", "--events", "outgoing", "--duration-ms", "3000")
                with self.mailboxes("bob") as bob:
                    got = [m["Subject"] for m in bob.messages("INBOX")].count(subject)
                self.assertEqual(got, 1)
                self.assertEqual(relay.data_commands - data_before, 1)
                self.assertEqual(self.outgoing_state(o, op), end)

    def test_words_that_need_a_fixture_profile_send_nothing(self):
        o = self.account("refusals", "--smtp", f"localhost:{self.smtp['submissions']}")
        d = self.compose(o)
        o.run("mail", "draft-save", d["draft"], "1", "--to", "bob@example.org", "--subject", "never",
              "--body-stdin", stdin="never\n")
        for words in (("submit", d["draft"], "2"), ("retry-send", "1"), ("release", "1"), ("send-watch", "1")):
            with self.subTest(words=words):
                p = o.run("mail", *words, check=False)
                self.assertEqual((p.returncode, p.stdout, p.stderr.strip()), (1, "", UNSUPPORTED))
        self.assertEqual(o.run("mail", "outgoing-list", "work").stdout, "")
        self.assertTrue(o.run("mail", "draft-show", d["draft"]).stdout.startswith(f"draft={d['draft']} revision=2 "))


if __name__ == "__main__":
    ORVELCTL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
