"""The mail of a test mesh: one mail provider and three of the person's
computers sharing one IMAP account, as the mesh mail tests drive them.

Inside `tests/servers/mesh_net.sh run -p`:

  - the provider: Postfix (tests/servers/postfix.sh) with its Dovecot, both
    listening on the provider's machine (100.64.0.254) and started there,
    holding the users alice and bob and a small fixed corpus in alice's
    mailbox (tests/servers/mail_corpus.py); their certificates come from the
    test authority (tests/servers/ca.sh), which every computer trusts
    through SSL_CERT_FILE and every client of the test through its own
    context;
  - three computers (tests/servers/mesh_computers.py) joined into one mesh,
    computer 2 and computer 3 each by an invitation of computer 1, each
    with its default route through the provider's machine, which stands
    for the internet (without a route out a computer counts itself
    offline);
  - alice's account, IMAP with Postfix's submission as its SMTP, added over
    the service's command route on computer 1 alone; the other two hold no
    credential and learn the account from the mesh;
  - the helpers the tests share: the account's lead as each computer sees
    it, the replicated tables of a profile, the wait until every follower's
    copy equals the lead's, and an imaplib client on the provider.

    with MeshMail(program, scratch) as mail:
        mail.add_account()
        lead = mail.lead_computer()
        mail.converged()
"""
import contextlib
import email.message
import email.utils
import imaplib
import json
import os
import re
import smtplib
import sqlite3
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from mesh_computers import Computer, inside, until  # noqa: E402
import profile_dump  # noqa: E402

ACCOUNT = "work"
USER, PASSWORD, ADDRESS = "alice", "secret", "alice@example.org"
RECEIVER, RECEIVER_PASSWORD, RECEIVER_ADDRESS = "bob", "hunter2", "bob@example.org"
CORPUS = 120  # messages of the fixed corpus, beside its two fixed ones
CORPUS_SEED = 7
PROVIDER_NAMESPACE_INDEX = "provider"

# Bounds of the waits, in seconds: none is reached in a healthy run.
JOIN_WITHIN = 60
LEAD_WITHIN = 90
CONVERGE_WITHIN = 180

# The tables a follower's applied pages write, with the column that names
# the account of a row. Their rows for the account are the copy the mesh
# keeps in agreement; everything else of a profile is the computer's own.
REPLICATED = {
    "conversations": "a", "entries": "a", "thread_alias": "a",
    "collections": "a", "label_color": "a", "accounts": "id",
    "send_as": "a", "send_as_signature": "a", "modify_grant": "a",
    "provider_count": "a", "inventory_estimate": "a",
    "retired_google_label": "a", "checkpoints": "a",
    "parts": "a", "mime_descriptor": "a", "part_cut": "a", "part_size_estimate": "a",
    "memberships": "a", "recipients": "a", "invites": "a", "mail_signals": "a",
    "mail_auth": "a", "compose_headers": "a", "entry_problem": "a", "google_seen": "a",
    "label_due": "a", "label_seen": "a", "server_attachment": "a", "mail_verdict": "a",
}
# Where a follower keeps what the lead has in a table of its own: the
# lead's places in the provider's history are the follower's copy of them,
# kept apart from positions of its own.
FOLLOWER_TABLE = {"checkpoints": "peer_checkpoint", "label_due": "peer_label_due", "label_seen": "peer_label_seen"}
# Columns whose values are a computer's own and not part of the copy: the
# order in which this computer stored its messages.
OWN_COLUMNS = {("entries", "row_id")}
# The cached bodies of a message: a follower holds the ones it has fetched
# or been sent, so these are compared only where both sides hold one.
BODY_COLUMNS = {("parts", "original"), ("parts", "readable")}
# Not in the list: the account's sign-in record (imap_accounts: host,
# user, the credential's name), which only the computer signed in holds,
# and the lead's write settings (write_policy, write_folder), which a
# follower holds in its copy of the account's catalog; the tests see those
# arrive by the writes a follower makes.


def provider_address():
    return os.environ["ORVEL_MESH_PROVIDER"]


def provider_namespace():
    return f"{os.environ['ORVEL_MESH_NET']}-{PROVIDER_NAMESPACE_INDEX}"


def replicated(path, account=ACCOUNT, bodies=False, follower=False):
    """The rows of the account in the replicated tables of the profile
    database at PATH, as sorted text lines, one a row: the table, its
    columns and the values. The computer's own columns read "-"; the body
    columns read "-" too unless BODIES. A FOLLOWER's rows of a table it
    keeps apart are read from where it keeps them, under the lead's name."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        present = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        lines = []
        for table, column in sorted(REPLICATED.items()):
            source = FOLLOWER_TABLE.get(table, table) if follower else table
            if source not in present:
                continue
            cur = db.execute(f'SELECT * FROM "{source}" WHERE "{column}"=?', (account,))
            columns = [d[0] for d in cur.description]
            for row in cur:
                cells = []
                for col, v in zip(columns, row):
                    if (table, col) in OWN_COLUMNS or ((table, col) in BODY_COLUMNS and not bodies):
                        cells.append("-")
                    else:
                        cells.append(profile_dump._value(v, {}))
                lines.append(table + "(" + ",".join(columns) + "): " + " | ".join(cells))
        return sorted(lines)
    finally:
        db.close()


def bodies(path, account=ACCOUNT):
    """The cached bodies of the account's messages: {(entry, part): (original, readable)}."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        return {(e, p): (o, r) for e, p, o, r in db.execute(
            "SELECT entry, id, original, readable FROM parts WHERE a=? AND original IS NOT NULL", (account,))}
    finally:
        db.close()


class ProviderImap:
    """An imaplib session with the provider's Dovecot, from the provider's
    own machine, trusting the test authority alone."""

    def __init__(self, mail, user=USER, password=PASSWORD):
        self.mail, self.user, self.password = mail, user, password
        self.imap = None

    def __enter__(self):
        with inside(provider_namespace()):
            self.imap = imaplib.IMAP4_SSL(provider_address(), self.mail.imaps, ssl_context=self.mail.tls(),
                                          timeout=30)
        self.imap.login(self.user, self.password)
        return self

    def __exit__(self, *exc):
        try:
            self.imap.logout()
        except (imaplib.IMAP4.error, OSError):
            pass

    def ok(self, typ, data, what):
        if typ != "OK":
            raise AssertionError(f"IMAP {what} answered {typ}: {data!r}")
        return data

    def folders(self):
        """The selectable folders' names."""
        names = []
        for line in self.ok(*self.imap.list(), "LIST"):
            found = re.match(rb'\((?P<attrs>[^)]*)\) "[^"]*" (?P<name>.*)$', line)
            if b"\\Noselect" not in found.group("attrs"):
                names.append(found.group("name").decode().strip('"'))
        return names

    def message_ids(self, folder):
        """The Message-ID of each message in FOLDER, in UID order (one entry
        per message, so a message there twice shows twice)."""
        self.ok(*self.imap.select(quoted(folder), readonly=True), f"SELECT {folder}")
        data = self.ok(*self.imap.uid("FETCH", "1:*", "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"), "FETCH")
        found = []
        for item in data:
            if isinstance(item, tuple):
                mid = re.search(rb"<([^>]*)>", item[1])
                found.append(mid.group(1).decode() if mid else "")
        return found

    def subjects(self, folder):
        self.ok(*self.imap.select(quoted(folder), readonly=True), f"SELECT {folder}")
        data = self.ok(*self.imap.uid("FETCH", "1:*", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])"), "FETCH")
        return [item[1].decode(errors="replace").split(":", 1)[-1].strip()
                for item in data if isinstance(item, tuple)]

    def raw(self, folder, mid):
        """The bytes of the one message of FOLDER with Message-ID MID."""
        self.ok(*self.imap.select(quoted(folder), readonly=True), f"SELECT {folder}")
        uids = self.ok(*self.imap.uid("SEARCH", "HEADER", "Message-ID", mid), "SEARCH")[0].split()
        if len(uids) != 1:
            raise AssertionError(f"{len(uids)} messages with Message-ID {mid} in {folder}")
        data = self.ok(*self.imap.uid("FETCH", uids[0], "(BODY.PEEK[])"), "FETCH")
        return next(item[1] for item in data if isinstance(item, tuple))

    def append(self, folder, message, flags=""):
        self.ok(*self.imap.append(quoted(folder), flags, None, message), f"APPEND {folder}")


def quoted(folder):
    return '"' + folder.replace("\\", "\\\\").replace('"', '\\"') + '"'


def message(subject, to=ADDRESS, sender=("Bob", RECEIVER_ADDRESS), body=None, mid=None):
    """A small message: (its Message-ID without brackets, its bytes)."""
    mid = mid or f"{re.sub(r'[^A-Za-z0-9]+', '.', subject)}.{time.time_ns()}@example.net"
    m = email.message.EmailMessage()
    m["From"] = email.utils.formataddr(sender)
    m["To"] = to
    m["Subject"] = subject
    m["Message-ID"] = f"<{mid}>"
    m["Date"] = email.utils.formatdate(localtime=False)
    m.set_content(body or f"{subject}\n")
    return mid, m.as_bytes()


class MeshMail:
    """The provider and the three computers of one test, started in order
    and stopped in reverse."""

    def __init__(self, program, scratch, corpus=CORPUS, env=None):
        self.program = program
        self.scratch = scratch
        self.corpus = corpus
        self.env = dict(env or {})
        self.postfix = os.path.join(scratch, "provider")
        self.dovecot = os.path.join(self.postfix, "dovecot")
        self.ca = os.path.join(self.dovecot, "tls", "ca.pem")
        self.computers = []
        self.started_provider = False

    # The provider.
    def start_provider(self):
        os.makedirs(self.postfix, exist_ok=True)
        os.chmod(self.scratch, 0o755)
        env = dict(os.environ, POSTFIX_LISTEN=provider_address())
        p = subprocess.run([os.environ["ORVEL_MESH_SCRIPT"], "in", PROVIDER_NAMESPACE_INDEX, "bash",
                            os.path.join(HERE, "postfix.sh"), "start", self.postfix],
                           env=env, capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            raise AssertionError(f"the provider did not start ({p.returncode}):\n{p.stdout}\n{p.stderr}")
        self.started_provider = True
        self.imaps = int(self.ports(self.dovecot)["imaps"])
        self.submissions = int(self.ports(self.postfix)["submissions"])
        # alice's mailbox is made at her first sign-in; the corpus goes in
        # beside the special-use folders.
        with self.imap():
            pass
        subprocess.run([sys.executable, os.path.join(HERE, "mail_corpus.py"),
                        os.path.join(self.dovecot, "mail", USER), "--messages", str(self.corpus),
                        "--seed", str(CORPUS_SEED)], check=True, stdout=subprocess.DEVNULL, timeout=120)

    def stop_provider(self):
        if self.started_provider:
            subprocess.run([os.environ["ORVEL_MESH_SCRIPT"], "in", PROVIDER_NAMESPACE_INDEX, "bash",
                            os.path.join(HERE, "postfix.sh"), "stop", self.postfix],
                           capture_output=True, timeout=120)
            self.started_provider = False

    @staticmethod
    def ports(folder):
        with open(os.path.join(folder, "ports")) as f:
            return dict(line.split() for line in f)

    def tls(self):
        return ssl.create_default_context(cafile=self.ca)

    def imap(self, user=USER, password=PASSWORD):
        """`with mail.imap() as imap:` an imaplib session on the provider."""
        return ProviderImap(self, user, password)

    def deliver(self, subject, body=None):
        """New mail for alice, delivered by the provider's Postfix as bob
        sends it (submission over TLS, signed in as bob); its Message-ID."""
        mid, data = message(subject, body=body)
        with inside(provider_namespace()):
            with smtplib.SMTP_SSL(provider_address(), self.submissions, context=self.tls(), timeout=30) as s:
                s.login(RECEIVER, RECEIVER_PASSWORD)
                s.sendmail(RECEIVER_ADDRESS, [ADDRESS], data)
        return mid

    def append(self, folder, subject, body=None, flags=""):
        """A message put straight into one of alice's folders; its Message-ID."""
        mid, data = message(subject, body=body)
        with self.imap() as imap:
            imap.append(folder, data, flags)
        return mid

    # The computers.
    def start_computers(self, count=3, names=("Study", "Kitchen", "Attic")):
        env = dict(self.env, SSL_CERT_FILE=self.ca)
        for i in range(1, count + 1):
            # The provider's machine stands for the internet: a computer's
            # way out goes through it, so the computer has a route out and
            # counts itself online.
            subprocess.run([os.environ["ORVEL_MESH_SCRIPT"], "in", str(i), "ip", "route", "replace", "default",
                            "via", provider_address(), "dev", "tailscale0"], check=True, capture_output=True,
                           timeout=30)
            profile = os.path.join(self.scratch, f"profile-{i}")
            os.makedirs(profile, mode=0o700, exist_ok=True)
            # No keyring runs in the test: the sign-in is kept in the
            # profile's private files.
            p = subprocess.run([self.program, "--profile", profile, "credentials", "file"], env=dict(os.environ, **env),
                               capture_output=True, text=True, timeout=60)
            if p.returncode != 0:
                raise AssertionError(f"credentials file on computer {i}: {p.stdout}{p.stderr}")
            c = Computer(self.program, self.scratch, i, tailnet=True, env=env)
            self.computers.append(c)
            c.start()
            c.rename(names[i - 1])
        return self.computers

    def join(self):
        """Computers 2 and 3 join computer 1's mesh, each by an invitation,
        and every view lists the three servers."""
        first = self.computers[0]
        for c in self.computers[1:]:
            status, joined = c.post("/api/mesh/join", {"invite": first.invite()})
            if status != 200:
                raise AssertionError(f"computer {c.index} joining answered {status}: {joined!r}")
        ids = {c.view()["self"] for c in self.computers}
        until(lambda: all(c.servers() == ids for c in self.computers), timeout=JOIN_WITHIN, every=0.5,
              what="every computer listing the three servers")
        return ids

    def stop_computers(self):
        for c in reversed(self.computers):
            c.stop()

    def __enter__(self):
        try:
            self.start_provider()
            self.start_computers()
            self.join()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.stop_computers()
        self.stop_provider()

    # The account.
    def account_input(self):
        """The account as the person enters it: alice's IMAP sign-in at the
        provider, with its submission server and her address."""
        connection = {"name": ACCOUNT, "host": provider_address(), "user": USER, "port": self.imaps,
                      "tls": "Implicit", "password": PASSWORD, "test_ca": None, "fixture_secret_file": False,
                      "smtp": {"host": provider_address(), "port": self.submissions, "tls": "Implicit",
                               "chosen": True},
                      "receive_only": False}
        return {"ImapWithIdentity": {"connection": connection, "identity": {"name": "Alice", "address": ADDRESS}}}

    def command(self, computer, command):
        """One engine command over the service's command route; its answer:
        a word, or the record of the answer's one kind ({"Directory": {...}}
        gives the {...})."""
        status, said = computer.post("/api/command", {"command": command})
        if status != 200 or not isinstance(said, dict) or "answer" not in said:
            raise AssertionError(f"{json.dumps(command)[:200]} on computer {computer.index} answered "
                                 f"{status}: {said!r}")
        answer = said["answer"]
        if isinstance(answer, dict) and len(answer) == 1:
            return next(iter(answer.values()))
        return answer

    def revision(self, computer):
        """The revision of COMPUTER's directory, which a change names."""
        return self.command(computer, "Directory")["revision"]

    def archive(self, computer, conversation):
        """Archives the conversation on COMPUTER as the application does: a
        change named by a revision the copy has moved past since (a page of
        the lead's came in between) is refused as stale, and made again on
        the directory as it is now."""
        for _ in range(5):
            status, said = computer.post("/api/command", {"command": {"SubmitMail": {
                "key": {"account": ACCOUNT, "id": conversation}, "scope": "@inboxes",
                "revision": self.revision(computer), "action": "Archive"}}})
            if status == 200 and isinstance(said, dict) and said.get("fault") == "Stale":
                continue
            if status != 200 or not isinstance(said, dict) or "answer" not in said:
                raise AssertionError(f"archiving {conversation} on computer {computer.index} answered "
                                     f"{status}: {said!r}")
            return
        raise AssertionError(f"archiving {conversation} on computer {computer.index} stayed stale")

    def add_account(self, computer=None, writes=True):
        """Alice's account added on computer 1 (or COMPUTER) alone; the
        answer. With WRITES the person also lets the program change her
        mail there (archive and trash into the server's special-use
        folders), as the account's settings do."""
        computer = computer or self.computers[0]
        added = self.command(computer, {"Add": self.account_input()})
        if writes:
            self.command(computer, {"ConfigureImapWrites": {"account": ACCOUNT, "archive": None, "trash": None}})
        return added

    def sync(self, computer):
        return self.command(computer, {"Sync": ACCOUNT})

    # Who leads, and the copies.
    def ids(self):
        """{server id: computer}."""
        return {c.view()["self"]: c for c in self.computers}

    def account_view(self, computer, account=ACCOUNT):
        return next((a for a in computer.view()["accounts"] if a["id"] == account), None)

    def leads(self, account=ACCOUNT):
        """The account's lead as each computer's view names it: {index: id or None}."""
        out = {}
        for c in self.computers:
            view = self.account_view(c, account)
            out[c.index] = view["lead"] if view else None
        return out

    def lead_computer(self, account=ACCOUNT, timeout=LEAD_WITHIN):
        """The computer every view names as the account's lead, once they agree."""
        ids = self.ids()

        last = {}

        def agreed():
            last.update(self.leads(account))
            seen = set(last.values())
            return len(seen) == 1 and None not in seen and seen.pop()
        try:
            lead = until(agreed, timeout=timeout, every=0.5, what=f"every computer naming one lead of {account}")
        except AssertionError:
            raise AssertionError(f"the computers named no one lead of {account} within {timeout} s: "
                                 f"{last} (servers {sorted(ids)})") from None
        return ids[lead]

    def followers(self, account=ACCOUNT):
        lead = self.lead_computer(account)
        return [c for c in self.computers if c is not lead]

    @staticmethod
    def database(computer):
        return os.path.join(computer.profile, "orvel.sqlite")

    def copy(self, computer, account=ACCOUNT, bodies=False, follower=None):
        """The computer's copy of the account: its rows of the replicated
        tables (read as a follower keeps them unless the computer leads)."""
        if follower is None:
            follower = computer is not self.lead_computer(account)
        return replicated(self.database(computer), account, bodies, follower)

    def converged(self, account=ACCOUNT, timeout=CONVERGE_WITHIN, also=None):
        """Waits until every follower's copy equals the lead's (and ALSO,
        a probe of the lead's copy, holds there); the lead's copy. On a
        timeout the error shows what the copies still differ by."""
        lead = self.lead_computer(account)
        last = {}

        def equal():
            want = self.copy(lead, account, follower=False)
            if also and not also(want):
                last["lead"] = "the lead's own copy does not hold yet"
                return None
            last.clear()
            for c in self.computers:
                if c is lead:
                    continue
                have = self.copy(c, account, follower=True)
                if have != want:
                    last[c.index] = {"missing": sorted(set(want) - set(have))[:5],
                                     "extra": sorted(set(have) - set(want))[:5]}
            return not last and want
        try:
            copy = until(equal, timeout=timeout, every=1.0, what="every follower's copy equal to the lead's")
        except AssertionError:
            raise AssertionError(f"the copies did not converge within {timeout} s: {last}") from None
        # A body a follower holds is the lead's body.
        held = bodies(self.database(lead), account)
        for c in self.computers:
            if c is not lead:
                for key, body in bodies(self.database(c), account).items():
                    if held.get(key) != body:
                        raise AssertionError(f"computer {c.index} holds another body of {key}")
        return copy

    def stored(self, computer, mid, account=ACCOUNT):
        """The computer's rows for the message with Message-ID MID:
        [(entry id, conversation)]."""
        db = sqlite3.connect(f"file:{self.database(computer)}?mode=ro", uri=True, timeout=10)
        try:
            return db.execute("SELECT e.id, e.conversation FROM entries e JOIN compose_headers h "
                              "ON h.a=e.a AND h.entry=e.id WHERE e.a=? AND h.mid=?", (account, mid)).fetchall()
        finally:
            db.close()


@contextlib.contextmanager
def mesh_mail(program, scratch, **kwargs):
    with MeshMail(program, scratch, **kwargs) as mail:
        yield mail
