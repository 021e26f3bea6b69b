#!/usr/bin/env python3
"""Mail shared between two computers of a mesh, in one run: seeding a new
copy of a large account beside rsync of the leading computer's profile, and
the time a change at the provider takes to show on the lead and on a
follower.

Inside `tests/servers/mesh_net.sh run -n 2 -p` (computers as network
namespaces on one bridge, the mail provider's machine beside them), with
the shared rig of the mesh mail tests (tests/servers/mesh_mail.py):

  - the provider's Dovecot holds MESSAGES messages of the last 20 days in
    alice's five folders (tests/servers/mail_corpus.py, seed 7, the corpus
    of the IMAP sync benchmark), Postfix beside it;
  - computer 1 and computer 2 each run `orvelctl serve` on a fresh profile,
    not yet in one mesh; alice's account is added on computer 1, which
    leads it and syncs it until its profile holds every message and has
    stood still for a few seconds (its feed position, messages and bodies;
    the bodies it warms up taken in as well).

Seeding: computer 2 joins computer 1's mesh with an invitation and follows
the account. Timed from the join request until (a) computer 2's own
standing in its `/api/mesh` view says the copy is complete (the lead known,
no copying progress left, its feed position at the lead's) and (b) the
rows of the replicated tables of its profile equal the lead's (the dump of
the rig), read every second. Bytes: the counters of computer 2's one link
(tailscale0 in its namespace, received + sent), read before the join and
at (a) and (b).

Changes: with both copies current and after a pause of 0.5 to 2.5 s (drawn
afresh each time, so that the changes fall at every phase of the lead's own
sync runs rather than keeping step with its 60 s poll of the provider),
CHANGES times one message of the INBOX (a different one each time) has its
\\Seen flag toggled by an imaplib client on the provider's machine, and two
threads poll the `Reader` command of its conversation, one on each
computer, every POLL_MS, until the message's `unread` reads the new state
there. A change not visible on both within 75 s (past the lead's poll) is
counted as missed and left out of the figures, and after three misses the
rest are not tried. Each time to visible is
from just before the STORE was sent; the poll interval (plus one request,
about a millisecond) bounds the precision. The lead learns of the change
from the provider (its IDLE on the INBOX), the follower from the lead, so
the follower's time less the lead's is the replication's own share.

rsync: then the service on computer 1 is stopped (its files still) and
`rsync -a` copies computer 1's profile folder from an rsync daemon on
computer 1 to a fresh folder on computer 2 over the bridge; its wall time
and the same link counters of computer 2. The profile then holds the
CHANGES flag changes more than it did at the seeding.

    ./dev build release --target orvelctl
    tests/servers/mesh_net.sh run -n 2 -p python3 bench/mesh/run.py build/release/bin/orvelctl \\
        [--messages 20000] [--changes 50] [--poll-ms 10]

Prints the figures for bench/RESULTS.md. Needs root (namespaces) and rsync.
"""
import argparse
import json
import os
import random
import re
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVERS = os.path.join(ROOT, "tests", "servers")
sys.path.insert(0, SERVERS)
import mesh_mail  # noqa: E402
import profile_dump  # noqa: E402
from mesh_computers import inside, namespace, net, until  # noqa: E402

ACCOUNT = mesh_mail.ACCOUNT
FOLDERS = ("INBOX", "Archive", "Sent", "Work", "Lists")
# Bounds of the waits, in seconds; none is reached in a healthy run.
SYNC_WITHIN = 900      # the lead's first sync of the whole corpus
STILL_FOR = 5          # the lead's copy standing still this long counts as settled
SEED_WITHIN = 900      # the follower's copy complete
CURRENT_WITHIN = 120   # both copies current again between changes
VISIBLE_WITHIN = 75    # one change visible on both: past the lead's 60 s poll of the provider
# A pause of this many seconds, drawn afresh (seeded), before each change, so
# that the changes fall at every phase of the lead's own sync runs rather than
# keeping step with them.
THINK = (0.5, 2.5)
MISSES_AT_MOST = 3     # changes not visible within that bound before the rest are left
RSYNC_PORT = 8730


# What of the rig's replicated tables a copy is compared by. The messages'
# local row numbers are each profile's own (a seed goes newest first, a sync
# oldest first); a follower keeps the lead's sync checkpoints and label
# echoes in tables of their own, taken over only when it takes the lead, and
# the account's catalog without a sign-in in its peer catalog, not as an
# IMAP account row.
LOCAL_COLUMNS = {("entries", "row_id")}
KEPT_APART = {"checkpoints": "peer_checkpoint", "label_due": "peer_label_due", "label_seen": "peer_label_seen"}
NOT_COPIED = {"imap_accounts"}


def copy_rows(path, follower):
    """The account's rows in the replicated tables of the profile database
    at PATH as sorted text lines, read where a lead (or, with FOLLOWER, a
    follower) keeps them; the computer's own columns and the cached bodies
    read "-"."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        present = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        lines = []
        for table, column in sorted(mesh_mail.REPLICATED.items()):
            source = KEPT_APART.get(table, table) if follower else table
            if table in NOT_COPIED or source not in present:
                continue
            cur = db.execute(f'SELECT * FROM "{source}" WHERE "{column}"=?', (ACCOUNT,))
            columns = [d[0] for d in cur.description]
            for row in cur:
                cells = ["-" if (table, c) in LOCAL_COLUMNS | mesh_mail.OWN_COLUMNS | mesh_mail.BODY_COLUMNS
                         else profile_dump._value(v, {}) for c, v in zip(columns, row)]
                lines.append(table + "(" + ",".join(columns) + "): " + " | ".join(cells))
        return sorted(lines)
    finally:
        db.close()


class BenchMail(mesh_mail.MeshMail):
    """The rig's provider with the sync benchmark's corpus: mail of the last
    20 days, which the engine takes in whole on its first sync (older mail
    comes as paced backfill)."""

    def start_provider(self):
        os.makedirs(self.postfix, exist_ok=True)
        os.chmod(self.scratch, 0o755)
        env = dict(os.environ, POSTFIX_LISTEN=mesh_mail.provider_address())
        p = subprocess.run([os.environ["ORVEL_MESH_SCRIPT"], "in", "provider", "bash",
                            os.path.join(SERVERS, "postfix.sh"), "start", self.postfix],
                           env=env, capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            sys.exit(f"the provider did not start ({p.returncode}):\n{p.stdout}\n{p.stderr}")
        self.started_provider = True
        self.imaps = int(self.ports(self.dovecot)["imaps"])
        self.submissions = int(self.ports(self.postfix)["submissions"])
        with self.imap():
            pass
        subprocess.run([sys.executable, os.path.join(SERVERS, "mail_corpus.py"),
                        os.path.join(self.dovecot, "mail", mesh_mail.USER), "--messages", str(self.corpus),
                        "--seed", "7", "--end", "now", "--days", "20"],
                       check=True, stdout=subprocess.DEVNULL, timeout=600)
        # Dovecot indexes a folder on its first reading; nothing timed pays for it.
        with self.imap() as imap:
            for folder in FOLDERS:
                imap.ok(*imap.imap.select(mesh_mail.quoted(folder), readonly=True), f"SELECT {folder}")


def link_bytes(index):
    """(received, sent) bytes of computer INDEX's one link."""
    out = subprocess.run(["ip", "-n", namespace(index), "-j", "-s", "link", "show", "tailscale0"],
                         check=True, capture_output=True, text=True).stdout
    stats = json.loads(out)[0]["stats64"]
    return stats["rx"]["bytes"], stats["tx"]["bytes"]


def crossed(before, after):
    return (after[0] - before[0]) + (after[1] - before[1])


def own_standing(computer):
    """The account's lead and this computer's own standing in its view, or
    (None, None) while the view has no such account."""
    view = computer.view()
    account = next((a for a in view["accounts"] if a["id"] == ACCOUNT), None)
    if not account:
        return None, None
    mine = next((s for s in account["servers"] if s["server"] == view["self"]), None)
    return account.get("lead"), mine


def count(path, sql, *args):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        return db.execute(sql, args).fetchone()[0]
    finally:
        db.close()


def folder_size(path):
    files = size = 0
    for d, _, names in os.walk(path):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                files += 1
                size += os.path.getsize(p)
    return files, size


def mb(n):
    return f"{n / 1e6:.1f} MB"


def percentile(values, p):
    """The nearest-rank P-th percentile."""
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, -(-len(ordered) * p // 100) - 1))
    return ordered[int(k)]


class Bench:
    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        self.mail = BenchMail(args.program, scratch, corpus=args.messages)
        self.lead = self.follower = None
        self.lead_id = None

    # The lead's first sync.
    def lead_settled(self, total):
        """Waits until computer 1 leads the account, holds TOTAL messages and
        its feed position, messages and bodies have stood still for STILL_FOR
        seconds: the seconds from the account's adding to every message
        stored, the feed position and the seconds until it stood still."""
        lead = self.lead
        db = self.mail.database(lead)
        started = time.monotonic()
        self.mail.add_account(lead)

        def stored():
            try:
                n = count(db, "SELECT count(*) FROM entries WHERE a=?", ACCOUNT)
            except sqlite3.Error:
                return None
            return n >= total and n
        until(stored, timeout=SYNC_WITHIN, every=0.2, what=f"computer 1 holding {total} messages")
        synced = time.monotonic() - started
        last = {"state": None, "since": time.monotonic()}

        def still():
            led, mine = own_standing(lead)
            if led != self.lead_id or not mine:
                last["state"] = None
                return None
            state = (mine["seq"], count(db, "SELECT count(*) FROM entries WHERE a=?", ACCOUNT),
                     count(db, "SELECT count(*) FROM parts WHERE a=? AND original IS NOT NULL", ACCOUNT))
            if state != last["state"]:
                last["state"], last["since"] = state, time.monotonic()
                return None
            return time.monotonic() - last["since"] >= STILL_FOR and state
        seq, _, _ = until(still, timeout=SYNC_WITHIN, every=0.2, what="computer 1's copy standing still")
        return synced, seq, time.monotonic() - started

    # Seeding a new copy.
    def seed(self):
        lead, follower = self.lead, self.follower
        invite = lead.invite()
        before = link_bytes(follower.index)
        started = time.monotonic()
        status, joined = follower.post("/api/mesh/join", {"invite": invite})
        if status != 200:
            sys.exit(f"computer 2 joining answered {status}: {joined!r}")
        joined_s = time.monotonic() - started
        progress = []

        def complete():
            led, mine = own_standing(follower)
            _, lead_mine = own_standing(lead)
            if mine and mine.get("copying"):
                progress.append((time.monotonic() - started, mine["copying"]["done"], mine["copying"]["of"]))
            return (led == self.lead_id and mine is not None and not mine.get("copying")
                    and lead_mine is not None and mine["seq"] >= lead_mine["seq"] and mine["seq"] > 0)
        until(complete, timeout=SEED_WITHIN, every=0.1, what="computer 2's copy complete in its view")
        engine_s = time.monotonic() - started
        engine_bytes = crossed(before, link_bytes(follower.index))
        want = copy_rows(self.mail.database(lead), False)
        dumps = {"n": 0}
        last = {}

        def equal():
            dumps["n"] += 1
            have = copy_rows(self.mail.database(follower), True)
            last["missing"] = sorted(set(want) - set(have))[:3]
            last["extra"] = sorted(set(have) - set(want))[:3]
            return have == want
        try:
            until(equal, timeout=SEED_WITHIN, every=1.0, what="computer 2's replicated rows equal to the lead's")
        except AssertionError:
            sys.exit(f"computer 2's copy differs from the lead's: {last}")
        dump_s = time.monotonic() - started
        dump_bytes = crossed(before, link_bytes(follower.index))
        return {"join_s": joined_s, "engine_s": engine_s, "engine_bytes": engine_bytes,
                "dump_s": dump_s, "dump_bytes": dump_bytes, "dumps": dumps["n"], "rows": len(want),
                "progress": progress}

    # A change to visible.
    def candidates(self, n):
        """N INBOX messages that both computers show in their conversation's
        reader page: [(conversation, entry id, uid, unread)]."""
        db = self.mail.database(self.lead)
        conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
        try:
            rows = conn.execute("SELECT e.conversation, e.id, e.unread FROM entries e WHERE e.a=? "
                                "ORDER BY e.date_ms DESC", (ACCOUNT,)).fetchall()
        finally:
            conn.close()
        picked, seen = [], set()
        for conversation, entry, unread in rows:
            if conversation in seen:
                continue
            folder, _, uid = entry.rsplit(":", 2)
            if mesh_mail_folder(folder) != "INBOX":
                continue
            seen.add(conversation)
            if all(self.unread(c, conversation, entry) == bool(unread) for c in (self.lead, self.follower)):
                picked.append((conversation, entry, int(uid), bool(unread)))
            if len(picked) == n:
                break
        if len(picked) < n:
            sys.exit(f"only {len(picked)} INBOX messages that both computers show alike")
        return picked

    def unread(self, computer, conversation, entry):
        """The message's unread state in the conversation's reader page on
        COMPUTER, or None when the page does not show it."""
        page = self.mail.command(computer, {"Reader": {"key": {"account": ACCOUNT, "id": conversation},
                                                       "after": None}})
        for m in reader_messages(page):
            if m["header"]["id"] == entry:
                return m["header"]["unread"]
        return None

    def changes(self):
        picked = self.candidates(self.args.changes)
        every = self.args.poll_ms / 1000
        lead_ms, follower_ms, polls, missed = [], [], [], []
        with self.mail.imap() as imap:
            imap.ok(*imap.imap.select("INBOX"), "SELECT INBOX")
            pause = random.Random(7)
            for conversation, entry, uid, unread in picked:
                self.both_current()
                time.sleep(pause.uniform(*THINK))
                want = not unread
                seen = {}

                def watch(computer):
                    n = 0
                    deadline = time.monotonic() + VISIBLE_WITHIN
                    while time.monotonic() < deadline:
                        n += 1
                        if self.unread(computer, conversation, entry) == want:
                            seen[computer.index] = (time.monotonic(), n)
                            return
                        time.sleep(every)
                threads = [threading.Thread(target=watch, args=(c,)) for c in (self.lead, self.follower)]
                started = time.monotonic()
                imap.ok(*imap.imap.uid("STORE", str(uid), "+FLAGS" if unread else "-FLAGS", "(\\Seen)"), "STORE")
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                if len(seen) != 2:
                    # Counted as missed and told; the next change is of another message.
                    stored = {c.index: count(self.mail.database(c), "SELECT unread FROM entries WHERE a=? AND id=?",
                                             ACCOUNT, entry) for c in (self.lead, self.follower)}
                    print(f"missed: the change of {entry} (unread {unread} to {want}) was not visible on "
                          f"{sorted({1, 2} - set(seen))} within {VISIBLE_WITHIN} s; stored unread then {stored}; "
                          f"computer 1's connections to the provider: {self.provider_connections()}; "
                          f"its account: {self.lead_sync()}",
                          file=sys.stderr, flush=True)
                    missed.append(entry)
                    if len(missed) >= MISSES_AT_MOST:
                        print(f"{len(missed)} changes missed: the rest are not tried", file=sys.stderr, flush=True)
                        break
                    continue
                lead_ms.append((seen[self.lead.index][0] - started) * 1000)
                follower_ms.append((seen[self.follower.index][0] - started) * 1000)
                polls.append(seen[self.follower.index][1])
        return lead_ms, follower_ms, polls, missed

    def lead_sync(self):
        """What computer 1's directory says of the account's syncing."""
        answer = self.mail.command(self.lead, "Directory")
        account = next(a for a in answer["answer"]["Directory"]["accounts"] if a["info"]["id"] == ACCOUNT)
        return {k: account.get(k) for k in ("sync", "last_synced_ms", "last_checked_ms", "pending_changes")} | {
            "activity": account["inventory"]["activity"], "now_ms": int(time.time() * 1000)}

    def provider_connections(self):
        out = net("in", self.lead.index, "ss", "-tn", "dst", mesh_mail.provider_address())
        return len(out.splitlines()) - 1

    def both_current(self):
        """Waits until the follower's feed position is the lead's."""
        def current():
            _, mine = own_standing(self.follower)
            _, lead_mine = own_standing(self.lead)
            return mine and lead_mine and not mine.get("copying") and mine["seq"] >= lead_mine["seq"]
        until(current, timeout=CURRENT_WITHIN, every=0.05, what="computer 2's copy current")

    # rsync of the lead's profile.
    def rsync(self):
        self.lead.stop()
        source = self.lead.profile
        config = os.path.join(self.scratch, "rsyncd.conf")
        with open(config, "w") as f:
            f.write(f"use chroot = no\nuid = root\ngid = root\nreverse lookup = no\n[profile]\npath = {source}\nread only = yes\n")
        daemon = subprocess.Popen(["ip", "netns", "exec", namespace(1), "rsync", "--daemon", "--no-detach",
                                   f"--config={config}", f"--address={self.lead.address}", f"--port={RSYNC_PORT}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            def listening():
                with inside(namespace(self.follower.index)):
                    try:
                        socket.create_connection((self.lead.address, RSYNC_PORT), 1).close()
                        return True
                    except OSError:
                        return False
            until(listening, timeout=30, every=0.1, what="the rsync daemon listening on computer 1")
            dest = os.path.join(self.scratch, "rsync-copy")
            before = link_bytes(self.follower.index)
            started = time.monotonic()
            p = subprocess.run(["ip", "netns", "exec", namespace(self.follower.index), "rsync", "-a", "--stats",
                                f"rsync://{self.lead.address}:{RSYNC_PORT}/profile/", dest + "/"],
                               capture_output=True, text=True, timeout=600)
            seconds = time.monotonic() - started
            if p.returncode != 0:
                sys.exit(f"rsync failed ({p.returncode}): {p.stdout}{p.stderr}")
            link = crossed(before, link_bytes(self.follower.index))
            received = re.search(r"Total bytes received: ([\d,]+)", p.stdout)
            return {"s": seconds, "bytes": link, "files": folder_size(dest),
                    "rsync_received": int(received.group(1).replace(",", "")) if received else None}
        finally:
            daemon.terminate()
            daemon.wait(30)

    def run(self):
        a = self.args
        mail = self.mail
        mail.start_provider()
        for i in (1, 2):
            # The provider's machine is each computer's way out, as the
            # internet is a real computer's: without a default route the
            # computer takes itself to be offline. Nothing goes beyond it.
            net("in", i, "ip", "route", "replace", "default", "via", mesh_mail.provider_address())
        c1, c2 = mail.start_computers(count=2, names=("Study", "Kitchen"))
        self.lead, self.follower = c1, c2
        self.lead_id = c1.view()["self"]
        with mail.imap() as imap:
            total = sum(len(imap.message_ids(f)) for f in imap.folders())
            inbox = len(imap.message_ids("INBOX"))
        print(f"corpus: {total} messages in {len(FOLDERS)} folders ({inbox} in the INBOX) on the provider's "
              f"Dovecot (100.64.0.254, TLS)", flush=True)
        synced, seq, settled = self.lead_settled(total)
        lead_db = mail.database(c1)
        bodies = count(lead_db, "SELECT count(*) FROM parts WHERE a=? AND original IS NOT NULL", ACCOUNT)
        conversations = count(lead_db, "SELECT count(*) FROM conversations WHERE a=?", ACCOUNT)
        print(f"computer 1: every message stored {synced:.1f} s after the account was added, feed still at "
              f"{seq} after {settled:.1f} s; {conversations} conversations, {bodies} bodies held", flush=True)
        lead_files = folder_size(c1.profile)

        seed = self.seed()
        follower_db = mail.database(c2)
        f_bodies = count(follower_db, "SELECT count(*) FROM parts WHERE a=? AND original IS NOT NULL", ACCOUNT)
        f_entries = count(follower_db, "SELECT count(*) FROM entries WHERE a=?", ACCOUNT)
        print(f"seeding: join answered in {seed['join_s']:.2f} s; complete in computer 2's view after "
              f"{seed['engine_s']:.2f} s, {mb(seed['engine_bytes'])} over its link; replicated rows equal "
              f"({seed['rows']} rows) after {seed['dump_s']:.2f} s ({seed['dumps']} dumps), "
              f"{mb(seed['dump_bytes'])}; computer 2 holds {f_entries} messages and {f_bodies} bodies", flush=True)
        if seed["progress"]:
            first, last = seed["progress"][0], seed["progress"][-1]
            print(f"  copying progress seen from {first[0]:.2f} s ({first[1]}/{first[2]}) "
                  f"to {last[0]:.2f} s ({last[1]}/{last[2]})")
        follower_files = folder_size(c2.profile)

        lead_ms, follower_ms, polls, missed = self.changes()
        share = [f - l for l, f in zip(lead_ms, follower_ms)]

        copy = self.rsync()
        print(f"rsync -a of computer 1's profile ({lead_files[0]} files, {mb(lead_files[1])} at the seeding): "
              f"{copy['s']:.2f} s, {mb(copy['bytes'])} over computer 2's link (rsync's own count of bytes "
              f"received: {mb(copy['rsync_received'] or 0)}); copied {copy['files'][0]} files, "
              f"{mb(copy['files'][1])}")
        print(f"computer 2's profile after the seeding: {follower_files[0]} files, {mb(follower_files[1])}")
        print()
        print("| seeding a new copy | wall time, s | bytes over computer 2's link |")
        print("|---|---|---|")
        print(f"| mesh: join until complete in computer 2's view | {seed['engine_s']:.2f} | {mb(seed['engine_bytes'])} |")
        print(f"| mesh: join until the replicated rows are equal | {seed['dump_s']:.2f} | {mb(seed['dump_bytes'])} |")
        print(f"| rsync -a of computer 1's stopped profile | {copy['s']:.2f} | {mb(copy['bytes'])} |")
        print(f"| ratio, mesh (complete in view) over rsync | {seed['engine_s'] / copy['s']:.2f} | "
              f"{seed['engine_bytes'] / copy['bytes']:.2f} |")
        print()
        print(f"changes: {len(lead_ms) + len(missed)} \\Seen toggles in the INBOX, polled every {a.poll_ms} ms; "
              f"{len(missed)} not visible on both within {VISIBLE_WITHIN} s, left out of the figures below")
        if not lead_ms:
            return
        print(f"(follower polls per change: median {statistics.median(polls):.0f}, most {max(polls)})")
        print("| a \\Seen toggle at the provider, visible | median ms | p99 ms | fastest ms | slowest ms |")
        print("|---|---|---|---|---|")
        for name, values in (("on the lead (computer 1)", lead_ms), ("on the follower (computer 2)", follower_ms),
                             ("follower less lead, per change", share)):
            print(f"| {name} | {statistics.median(values):.1f} | {percentile(values, 99):.1f} | "
                  f"{min(values):.1f} | {max(values):.1f} |")


def reader_messages(answer):
    """The messages of the reader page inside a command's answer."""
    while isinstance(answer, dict) and "messages" not in answer:
        if "answer" in answer:
            answer = answer["answer"]
        elif len(answer) == 1:
            answer = next(iter(answer.values()))
        else:
            break
    if not isinstance(answer, dict) or "messages" not in answer:
        sys.exit(f"not a reader page: {json.dumps(answer)[:300]}")
    return answer["messages"]


def mesh_mail_folder(folder_part):
    """The mailbox name of an entry id's folder part."""
    import base64
    encoded = folder_part.split(":box:", 1)[1]
    return base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4)).decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program", nargs="?", default=os.path.join(ROOT, "build", "release", "bin", "orvelctl"))
    ap.add_argument("--messages", type=int, default=20000)
    ap.add_argument("--changes", type=int, default=50)
    ap.add_argument("--poll-ms", type=float, default=10)
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = ap.parse_args()
    args.program = os.path.abspath(args.program)
    if "ORVEL_MESH_PROVIDER" not in os.environ:
        sys.exit("run inside tests/servers/mesh_net.sh run -n 2 -p")
    if not shutil.which("rsync"):
        sys.exit("rsync is not installed (Debian: rsync)")
    if not os.access(args.program, os.X_OK):
        sys.exit(f"missing {args.program}: ./dev build release --target orvelctl")
    scratch = tempfile.mkdtemp(prefix="orvel-mesh-bench-")
    bench = Bench(args, scratch)
    try:
        bench.run()
    finally:
        try:
            bench.mail.stop_computers()
        finally:
            bench.mail.stop_provider()
            if args.keep:
                print(f"kept {scratch}")
            else:
                shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
