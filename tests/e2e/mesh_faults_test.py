#!/usr/bin/env python3
"""One person's mail on three computers of a mesh, through faults: the
provider's Dovecot and Postfix on the provider's machine of
tests/servers/mesh_net.sh and three `orvelctl serve` processes joined into
one mesh (tests/servers/mesh_mail.py), the IMAP account added on computer 1.

  - the lead's service is killed while a follower is still copying the
    account, and started again;
  - the lead's service is killed while a follower's archives (handed to the
    lead) and a follower's send (relayed to it) are in flight, and started
    again;
  - a follower is cut off from both other computers and healed: its copy
    stays readable, its archive and its send wait, new mail reaches the
    others, and after the heal everything arrives once;
  - the lead's computer announces sleep on its own system bus (a private
    bus with the login manager of python3-dbusmock, tests/servers/logind_bus.py):
    with no other computer signed in its lead is released and the delay
    lock let go; with a second computer signed in the lead moves there;
    after each wake there is again one lead and one copy.

After every fault: every computer's view names the same single lead, every
follower's copy equals the lead's, each computer holds exactly the messages
the provider holds (read with Python's imaplib on the provider's machine),
no write is lost or applied twice and no message is sent twice. Every wait
is bounded and waits on the state it names.

    tests/servers/mesh_net.sh run -p tests/e2e/mesh_faults_test.py ORVELCTL
"""
import base64
import collections
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
import mesh_mail  # noqa: E402
from logind_bus import LogindBus  # noqa: E402
from mesh_computers import Computer, net, until  # noqa: E402

PROGRAM = None
ACCOUNT = mesh_mail.ACCOUNT
WITHIN = 120  # seconds: a change carried through the provider and the mesh
BIG_CORPUS = 1500  # enough that a follower's first copy takes a while


def folder_of(entry):
    """The folder name an entry id names; None for an entry of the
    computer's own (a draft or a message on its way), on no server folder."""
    folder = entry.rsplit(":", 2)[0]
    if ":box:" not in folder:
        return None
    encoded = folder.split(":box:", 1)[1]
    return base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4)).decode()


def rows(path, sql, *args):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def pick(answer, key):
    """The first value named KEY in an engine answer, however deep."""
    def find(value):
        if isinstance(value, dict):
            if key in value:
                return value[key]
            value = list(value.values())
        if isinstance(value, list):
            for v in value:
                found = find(v)
                if found is not None:
                    return found
        return None
    found = find(answer)
    if found is None:
        raise AssertionError(f"no {key} in the answer {str(answer)[:300]}")
    return found


class FaultMail(mesh_mail.MeshMail):
    """The rig, with an environment of its own for some computers' services
    and their restart after a kill."""

    def __init__(self, program, scratch, corpus, own_env=None):
        super().__init__(program, scratch, corpus=corpus)
        self.own_env = own_env or {}

    def computer_env(self, index):
        # The engine's log on standard error, shown when a test fails.
        return dict(self.env, SSL_CERT_FILE=self.ca, ORVEL_LOG="1", **self.own_env.get(index, {}))

    def start_computers(self, count=3, names=("Study", "Kitchen", "Attic")):
        for i in range(1, count + 1):
            # The provider's machine is the computer's way out, as the
            # internet is a real computer's: without a default route the
            # computer takes itself to be offline.
            net("in", i, "ip", "route", "replace", "default", "via", mesh_mail.provider_address())
            env = self.computer_env(i)
            profile = os.path.join(self.scratch, f"profile-{i}")
            os.makedirs(profile, mode=0o700, exist_ok=True)
            self.program_run(profile, env, "credentials", "file")
            c = Computer(self.program, self.scratch, i, tailnet=True, env=env)
            self.computers.append(c)
            c.start()
            c.rename(names[i - 1])
        return self.computers

    def program_run(self, profile, env, *args):
        p = subprocess.run([self.program, "--profile", profile, *args], env=dict(os.environ, **env),
                           capture_output=True, text=True, timeout=60)
        if p.returncode != 0:
            raise AssertionError(f"{args} on {profile}: {p.stdout}{p.stderr}")

    def restart(self, computer, kill=True):
        """Ends COMPUTER's service (at once, as a crash would, when KILL)
        and starts it again on the same profile; the new computer."""
        if kill:
            computer.killed()
        else:
            computer.stop()
        again = Computer(self.program, self.scratch, computer.index, tailnet=True,
                         env=self.computer_env(computer.index))
        self.computers[self.computers.index(computer)] = again
        again.start()
        return again

    # What the provider and the computers hold.
    def provider_held(self):
        """Every message the provider holds for alice: a multiset of (folder, Message-ID)."""
        with self.imap() as imap:
            return collections.Counter((f, mid) for f in imap.folders() for mid in imap.message_ids(f))

    def held(self, computer):
        """Every message COMPUTER holds of the account, the same way."""
        found = rows(self.database(computer),
                     "SELECT e.id, coalesce(h.mid, '') FROM entries e LEFT JOIN compose_headers h "
                     "ON h.a=e.a AND h.entry=e.id WHERE e.a=?", ACCOUNT)
        return collections.Counter((folder_of(e), mid.strip("<>")) for e, mid in found if folder_of(e) is not None)

    def one_lead(self, timeout=mesh_mail.LEAD_WITHIN):
        """The computer every view names as the account's single lead, once
        they agree and that computer alone says of itself that it leads."""
        ids = self.ids()
        last = {}

        def single():
            names, leading = set(), set()
            for c in self.computers:
                view = self.account_view(c)
                last[c.index] = view and (view["lead"], view["servers"][0]["role"])
                if view is None or view["lead"] is None:
                    return None
                names.add(view["lead"])
                own = view["servers"][0]
                if own["role"].lower() == "lead":
                    leading.add(own["server"])
            return len(names) == 1 and leading == names and names.pop()
        try:
            lead = until(single, timeout=timeout, every=0.5, what="every computer naming one single lead")
        except AssertionError:
            raise AssertionError(f"no single lead within {timeout} s: {last}") from None
        return ids[lead]

    def settled(self, timeout=mesh_mail.CONVERGE_WITHIN):
        """After a fault: one lead, every copy equal to the lead's, and each
        computer holding exactly what the provider holds. The lead."""
        lead = self.one_lead()
        want = {}

        def same():
            want["provider"] = self.provider_held()
            return lead_holds() == want["provider"]

        def lead_holds():
            return self.held(lead)
        until(same, timeout=timeout, every=1.0, what="the lead holding what the provider holds")
        self.converged(timeout=timeout)
        for c in self.computers:
            held = self.held(c)
            if held != want["provider"]:
                raise AssertionError(f"computer {c.index} holds {sorted((held - want['provider']).items())[:5]} "
                                     f"beyond and lacks {sorted((want['provider'] - held).items())[:5]} of the "
                                     "provider's messages")
        doubled = [k for k, n in want["provider"].items() if n > 1 and k[1]]
        if doubled:
            raise AssertionError(f"the provider holds messages twice: {doubled[:5]}")
        return lead

    def everywhere(self, mid, computers=None, timeout=WITHIN):
        """Waits until each of COMPUTERS (every computer unless given) holds
        the message with Message-ID MID; {index: [(entry, conversation)]}."""
        computers = computers or self.computers

        last = {}

        def held():
            found = {c.index: self.stored(c, mid) for c in computers}
            last.update(held=found, leads=self.leads())
            return all(found.values()) and found
        try:
            return until(held, timeout=timeout, every=0.5, what=f"<{mid}> everywhere")
        except AssertionError:
            raise AssertionError(f"computers {[c.index for c in computers]} did not all hold <{mid}> within "
                                 f"{timeout} s: {last}") from None

    # What the person does on a computer (the rig archives).
    def send(self, computer, subject):
        """A new message to bob written and sent on COMPUTER; the submission's id."""
        draft = str(uuid.uuid4())
        saved = self.command(computer, {"PutDraft": {
            "id": draft, "account": ACCOUNT, "mode": "New", "parent": None, "from": None, "revision": 1,
            "fields": {"to": [mesh_mail.RECEIVER_ADDRESS], "cc": [], "bcc": [], "subject": subject,
                       "body": f"Hello Bob,\n{subject}.\n"},
            "quote": ""}})
        return pick(self.command(computer, {"SendDraft": {"id": draft, "revision": pick(saved, "revision")}}), "id")

    def received(self, subject):
        """How many messages with SUBJECT bob's INBOX holds."""
        with self.imap(mesh_mail.RECEIVER, mesh_mail.RECEIVER_PASSWORD) as imap:
            return imap.subjects("INBOX").count(subject)

    def sent_once(self, computer, op, subject):
        """Waits until bob holds the message and COMPUTER's record of the
        send settles as sent; then bob holds it exactly once."""
        until(lambda: self.received(subject), timeout=WITHIN, every=0.5, what=f"bob receiving {subject!r}")

        def settled():
            state = pick(self.command(computer, {"Outgoing": op}), "state")
            return state if state in ("sent", "accepted") else None
        until(settled, timeout=WITHIN, every=0.5, what=f"computer {computer.index} settling {subject!r} as sent")
        count = self.received(subject)
        if count != 1:
            raise AssertionError(f"bob holds {subject!r} {count} times")

    def where(self, mids):
        """{Message-ID: (times in INBOX, times in Archive)} at the provider."""
        with self.imap() as imap:
            inbox, archive = imap.message_ids("INBOX"), imap.message_ids("Archive")
        return {m: (inbox.count(m), archive.count(m)) for m in mids}

    def archived_once(self, mids):
        """Waits until every one of MIDS is in Archive once and gone from INBOX."""
        last = {}

        def done():
            got = self.where(mids)
            last["provider"] = got
            return all(v == (0, 1) for v in got.values()) and got
        try:
            until(done, timeout=WITHIN, every=0.5, what="every archive reaching the provider")
        except AssertionError:
            jobs = {c.index: rows(self.database(c), "SELECT j.j, j.verb, j.state FROM write_job j") for c in self.computers}
            raise AssertionError(f"the archives did not reach the provider within {WITHIN} s: {last}; "
                                 f"the write jobs: {jobs}") from None


class Faults(unittest.TestCase):
    corpus = mesh_mail.CORPUS

    def own_env(self):
        return {}

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.mail = FaultMail(PROGRAM, self.scratch.name, self.corpus, self.own_env()).__enter__()
        self.addCleanup(self.mail.__exit__, None, None, None)
        self.first, self.second, self.third = self.mail.computers
        self.mail.add_account()

    def tearDown(self):
        # On a failure, what each service said last.
        result = self._outcome.result
        if any(test is self for test, _ in result.failures + result.errors):
            for c in self.mail.computers:
                print(f"--- computer {c.index}'s service said:", *c.lines[-60:], sep="\n", file=sys.stderr)

    def inbox_conversations(self, computer, count, what):
        """COUNT new messages delivered to alice, held by every computer:
        [(Message-ID, the conversation on COMPUTER)]."""
        out = []
        for i in range(count):
            mid = self.mail.deliver(f"{what} {i} {uuid.uuid4().hex[:6]}")
            (entry, conversation), = self.mail.everywhere(mid)[computer.index]
            self.assertEqual(folder_of(entry), "INBOX")
            out.append((mid, conversation))
        return out


class KilledLead(Faults):
    corpus = BIG_CORPUS

    def test_the_lead_killed_while_a_follower_copies(self):
        mail = self.mail
        total = sum(mail.provider_held().values())

        # A follower with part of the copy: the lead is still feeding it.
        def partway():
            n = sum(mail.held(self.second).values())
            return 0 < n < total and n
        copied = until(partway, timeout=mesh_mail.CONVERGE_WITHIN, every=0.05,
                       what="the follower holding part of the copy")
        self.assertLess(copied, total)
        self.first = mail.restart(self.first)

        lead = mail.settled()
        self.assertIs(lead, self.first)  # the only computer signed in
        self.assertEqual(sum(mail.held(self.second).values()), total)

        # The mesh carries on: new mail reaches every copy once.
        mid = mail.deliver("After the lead came back")
        found = mail.everywhere(mid)
        self.assertEqual([len(r) for r in found.values()], [1, 1, 1], found)
        mail.settled()


class KilledLeadMidWrite(Faults):
    def test_the_lead_killed_while_handed_writes_and_a_relayed_send_are_in_flight(self):
        mail = self.mail
        mail.settled()
        filed = self.inbox_conversations(self.second, 6, "File me from the kitchen")
        subject = f"Sent while the lead fell {uuid.uuid4().hex[:8]}"

        # The follower files every conversation and sends a message; the
        # lead is killed as soon as the first of the follower's writes has
        # reached it, with the rest on their way.
        for _, conversation in filed:
            mail.archive(self.second, conversation)
        op = mail.send(self.second, subject)
        until(lambda: rows(mail.database(self.first), "SELECT count(*) FROM write_origin WHERE a=?",
                           ACCOUNT)[0][0], timeout=WITHIN, every=0.02, what="a handed write reaching the lead")
        self.first = mail.restart(self.first)

        mids = [m for m, _ in filed]
        mail.archived_once(mids)
        mail.sent_once(self.second, op, subject)
        mail.settled()
        for mid in mids:
            found = {c.index: [folder_of(e) for e, _ in mail.stored(c, mid)] for c in mail.computers}
            self.assertEqual(found, {1: ["Archive"], 2: ["Archive"], 3: ["Archive"]}, mid)
        self.assertEqual(mail.where(mids), {m: (0, 1) for m in mids})
        self.assertEqual(mail.received(subject), 1)


class CutFollower(Faults):
    def test_a_follower_cut_off_and_healed(self):
        mail = self.mail
        lead = mail.settled()
        self.assertIs(lead, self.first)
        cut = self.third
        (mid, conversation), = self.inbox_conversations(cut, 1, "File me in the attic")
        before = mail.copy(cut)
        subject = f"Sent from the cut-off attic {uuid.uuid4().hex[:8]}"

        for other in (1, 2):
            net("cut", cut.index, other)
        try:
            # The copy stays readable, and the person works on it.
            self.assertEqual(mail.copy(cut), before)
            read = mail.command(cut, {"Hydrate": {"key": {"account": ACCOUNT, "id": conversation},
                                                  "message": mail.stored(cut, mid)[0][0]}})
            self.assertEqual(read, "Hydrated")
            mail.archive(cut, conversation)
            op = mail.send(cut, subject)

            # New mail reaches the others; the cut computer's archive and
            # send are still waiting by then.
            fresh = mail.deliver("Arrived while the attic was cut off")
            mail.everywhere(fresh, [self.first, self.second])
            self.assertEqual(mail.stored(cut, fresh), [])
            self.assertEqual(mail.where([mid]), {mid: (1, 0)})
            self.assertEqual(mail.received(subject), 0)
        finally:
            for other in (1, 2):
                net("heal", cut.index, other)

        mail.archived_once([mid])
        mail.sent_once(cut, op, subject)
        self.assertIs(mail.settled(), self.first)
        self.assertEqual(len(mail.stored(cut, fresh)), 1)
        self.assertEqual([folder_of(e) for e, _ in mail.stored(cut, mid)], ["Archive"])
        self.assertEqual(mail.where([mid]), {mid: (0, 1)})
        self.assertEqual(mail.received(subject), 1)


class Sleep(Faults):
    def setUp(self):
        buses = tempfile.TemporaryDirectory(prefix="orvel-bus-")
        self.addCleanup(buses.cleanup)
        self.bus = LogindBus(buses.name, "study").__enter__()
        self.addCleanup(self.bus.__exit__, None, None, None)
        super().setUp()

    def own_env(self):
        # Computer 1's service alone has a system bus, and a login manager on it.
        return {1: {"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address}}

    def sleep_and_wake(self, moved_to):
        """Computer 1 announces sleep: its delay lock is let go once its
        lead is given up, and the lead is then MOVED_TO's (None: nobody's);
        then it wakes and takes its lock again. The lead after the wake."""
        mail, ids = self.mail, self.mail.ids()
        first_id = self.first.view()["self"]
        self.bus.announce(True)
        self.bus.until_locked(0)
        if moved_to is None:
            # Nobody else may lead: the account is released, and no other
            # computer claims it.
            def released():
                leads = mail.leads()
                return all(v in (None, first_id) for v in leads.values()) and leads
            until(released, timeout=WITHIN, what="no other computer claiming the lead")
            until(lambda: mail.account_view(self.first)["lead"] is None, timeout=WITHIN,
                  what="the sleeping computer naming no lead")
        else:
            # The sleeping computer still says its released lead; every view
            # names the new one.
            self.assertIs(mail.lead_computer(), moved_to)
        self.bus.announce(False)
        self.bus.until_locked(1)
        lead = mail.settled()
        self.assertIn(lead, ids.values())
        return lead

    def test_the_leading_computer_sleeps_and_wakes(self):
        mail = self.mail
        self.bus.until_locked(1)
        self.bus.watched()
        self.assertIs(mail.settled(), self.first)

        # The only computer signed in sleeps: its lead is released.
        self.assertIs(self.sleep_and_wake(None), self.first)

        # With the kitchen signed in too, the lead moves there for the sleep.
        mail.add_account(self.second)
        until(lambda: next(s for s in mail.account_view(self.second)["servers"]
                           if s["server"] == self.second.view()["self"])["signed_in"],
              timeout=WITHIN, what="the kitchen signed in")
        self.sleep_and_wake(self.second)

        # One copy afterwards, with new mail in it.
        mid = mail.deliver("After the study woke")
        found = mail.everywhere(mid)
        self.assertEqual([len(r) for r in found.values()], [1, 1, 1], found)
        mail.settled()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
