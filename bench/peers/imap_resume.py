#!/usr/bin/env python3
"""The resume of moves left in doubt on a real IMAP account: how long the run
after a killed bulk move takes to find the moved messages again.

Starts a Dovecot on loopback (tests/servers/dovecot.sh, its own certificate
authority trusted through SSL_CERT_FILE) whose INBOX holds --messages
messages, one conversation each, and a fresh profile with the account synced
and writing back. Then, for each count of --jobs:

  killed     the whole inbox archived with `mail act-all`, and
             `sync work --once` killed with SIGKILL once the UID MOVE of its
             first batch (1,000 messages) has reached the server and the
             server has moved them (a TLS proxy in front of the server holds
             the move's answer, tests/servers/imap_hold.py): the batch is
             left with its witnesses and in doubt, as a killed program
             leaves it, and the rest of the inbox queued; --jobs is then
             min(--messages, 1000);
  built      (any count) --jobs conversations moved to folders of 1,000
             each with `mail act ... move --offline`, then left as killed
             batches leave them: the jobs in doubt with the witnesses the
             program takes (the destination's UIDVALIDITY and UIDNEXT, the
             message's size, internal date and Message-ID, read here through
             imaplib) and the messages moved by imaplib. One killed run
             leaves one batch of 1,000 in doubt; more than that in one
             destination would put more than 2,048 arrivals after the older
             batches' witnesses, past which a move is not looked for.

and times the next `sync work --once` (the resume, which also syncs the
account afterwards) and, within it, when the last job in doubt was settled
(the profile polled read-only every 20 ms). Every message is then checked
through imaplib to be in exactly one folder, the one it was moved to, and
every job applied.

    ./dev build release --target orvelctl
    bench/peers/imap_resume.py [--messages N] [--jobs N ...] [--mode killed|built] [--build DIR]
"""

import argparse
import base64
import collections
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from imap_account import PASSWORD, ROOT, SERVERS, Dovecot, run  # noqa: E402

sys.path.insert(0, SERVERS)
import imap_put  # noqa: E402
from imap_hold import HoldProxy  # noqa: E402


def maildir_of(folder, count):
    """COUNT messages of distinct subjects and Message-IDs in a Maildir."""
    cur = os.path.join(folder, "cur")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    for n in range(count):
        body = (f"From: Sender {n % 97} <s{n % 97}@example.com>\r\nTo: alice@example.org\r\n"
                f"Subject: resume topic {n}\r\nMessage-ID: <resume.{n}@example.com>\r\n"
                f"Date: Fri, 01 Mar 2024 10:{n // 60 % 60:02d}:{n % 60:02d} +0000\r\n\r\nbody {n}\r\n")
        with open(os.path.join(cur, f"{1700000000 + n}.M{n}P1.bench:2,"), "w") as f:
            f.write(body)


class Profile:
    def __init__(self, orvelctl, path, dovecot, port):
        self.orvelctl, self.path, self.env = orvelctl, path, dovecot.env
        os.makedirs(path, mode=0o700)
        self.run("credentials", "file")
        self.run("account", "add", "imap", "--name", "work", "--host", "localhost", "--port", str(port),
                 "--tls", "implicit", "--user", "alice", "--read-only", input=PASSWORD + "\n")
        self.run("sync", "work", "--until-caught-up")
        boxes = self.run("directory", "--boxes").splitlines()
        self.scopes = {}
        for line in boxes:
            if not line.startswith("box account=work"):
                continue
            fields = dict(x.split("=", 1) for x in line.split() if "=" in x)
            self.scopes[fields.get("role", "")] = fields["scope"]
            self.scopes[fields.get("name", "")] = fields["scope"]
        self.run("mail", "policy", "work", "--archive", self.scopes["archive"], "--trash", self.scopes["trash"])

    def run(self, *words, input=None):
        return run([self.orvelctl, "--profile", self.path, *words], env=self.env, input=input).stdout

    def query(self, sql, *args):
        db = sqlite3.connect(f"file:{os.path.join(self.path, 'orvel.sqlite')}?mode=ro", uri=True, timeout=30)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def write(self, statements):
        db = sqlite3.connect(os.path.join(self.path, "orvel.sqlite"), timeout=30)
        try:
            with db:
                for sql, args in statements:
                    db.execute(sql, args)
        finally:
            db.close()


def server_folders(dovecot):
    """Message-ID -> folders that hold it, over every selectable folder."""
    imap = imap_put.connect(dovecot.folder, "alice")
    where = collections.defaultdict(list)
    typ, listed = imap.list()
    for line in listed:
        found = re.match(rb'\((?P<attrs>[^)]*)\) "[^"]*" (?P<name>.*)$', line)
        if b"\\Noselect" in found.group("attrs"):
            continue
        name = found.group("name").decode().strip('"')
        typ, data = imap.select(imap_put.quoted(name), readonly=True)
        if typ != "OK" or not int(data[0]):
            continue
        typ, data = imap.uid("FETCH", "1:*", "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
        for item in data:
            if isinstance(item, tuple):
                where[re.search(rb"<[^>]*>", item[1]).group(0).decode()].append(name)
    imap.logout()
    return where


def inbox_identities(dovecot):
    """UID -> (identity as a witness names it, Message-ID) of every INBOX message."""
    import datetime
    imap = imap_put.connect(dovecot.folder, "alice")
    imap.select("INBOX", readonly=True)
    typ, data = imap.uid("FETCH", "1:*", "(UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
    imap.logout()
    out = {}
    for item in data:
        if not isinstance(item, tuple):
            continue
        head, field = item
        uid = int(re.search(rb"UID (\d+)", head).group(1))
        size = re.search(rb"RFC822\.SIZE (\d+)", head).group(1).decode()
        when = re.search(rb'INTERNALDATE "([^"]+)"', head).group(1).decode().strip()
        seconds = int(datetime.datetime.strptime(when, "%d-%b-%Y %H:%M:%S %z").timestamp())
        mid = re.search(rb"<[^>]*>", field).group(0).decode()
        encoded = base64.urlsafe_b64encode(mid.encode()).decode().rstrip("=")
        out[uid] = (f"{size}:{seconds}:{encoded}", mid)
    return out


def status(dovecot, folder):
    imap = imap_put.connect(dovecot.folder, "alice")
    typ, data = imap.status(imap_put.quoted(folder), "(UIDVALIDITY UIDNEXT)")
    imap.logout()
    text = data[0].decode()
    return int(re.search(r"UIDVALIDITY (\d+)", text).group(1)), int(re.search(r"UIDNEXT (\d+)", text).group(1))


def uid_of(entry):
    return int(entry.rsplit(":", 1)[1])


def killed(profile, dovecot, proxy, messages):
    """The whole inbox archived with `mail act-all`, the run killed while its
    first batch's move (1,000 messages) was on the wire."""
    profile.run("mail", "act-all", profile.scopes["inbox"], "archive", "--offline")
    proxy.arm()
    sync = subprocess.Popen([profile.orvelctl, "--profile", profile.path, "sync", "work", "--once"], env=profile.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not proxy.held.wait(600):
            sys.exit("no move was sent")
        batch = min(messages, 1000)
        while sum(1 for folders in server_folders(dovecot).values() if folders == ["Archive"]) < batch:
            time.sleep(0.2)
        if sync.poll() is not None:
            sys.exit("the run ended while its move's answer was held")
    finally:
        if sync.poll() is None:
            os.kill(sync.pid, signal.SIGKILL)
        sync.wait()
    return {"Archive": messages}


def built(profile, dovecot, jobs):
    """JOBS conversations moved to folders of 1,000, left in doubt as killed batches leave them."""
    per = 1000
    folders = [f"Resume{k}" for k in range((jobs + per - 1) // per)]
    imap = imap_put.connect(dovecot.folder, "alice")
    for f in folders:
        imap.create(f)
    imap.logout()
    profile.run("sync", "work", "--once")
    entries = sorted(profile.query("SELECT e.id, e.conversation FROM entries e JOIN memberships m ON m.a=e.a AND "
                                   "m.entry=e.id WHERE m.box=?", profile.scopes["inbox"]),
                     key=lambda row: uid_of(row[0]))[:jobs]
    if len(entries) < jobs:
        sys.exit(f"the inbox holds {len(entries)} messages, fewer than {jobs}")
    account = entries[0][0].split(":box:", 1)[0]
    scopes = {f: f"{account}:box:" + base64.urlsafe_b64encode(f.encode()).decode().rstrip("=") for f in folders}
    started = time.perf_counter()
    for i, (entry, conversation) in enumerate(entries):
        profile.run("mail", "act", account, conversation, profile.scopes["inbox"], "move",
                    scopes[folders[i // per]], "--offline")
    print(f"  {jobs} moves queued in {time.perf_counter() - started:.1f} s", flush=True)
    identities = inbox_identities(dovecot)
    statements = []
    imap = imap_put.connect(dovecot.folder, "alice")
    imap.select("INBOX")
    for k, f in enumerate(folders):
        uidvalidity, uidnext = status(dovecot, f)
        batch = entries[k * per:(k + 1) * per]
        for entry, _ in batch:
            (j,), = profile.query("SELECT j FROM write_job WHERE entry=? AND verb='move'", entry)
            witness = f"{uidvalidity}:{uidnext}:{identities[uid_of(entry)][0]}"
            statements.append(("UPDATE write_job SET state='uncertain' WHERE j=?", (j,)))
            statements.append(("INSERT OR REPLACE INTO move_witness(j,proof) VALUES(?,?)", (j, witness)))
        profile.write(statements)
        statements = []
        typ, data = imap.uid("MOVE", ",".join(str(uid_of(e)) for e, _ in batch), imap_put.quoted(f))
        if typ != "OK":
            sys.exit(f"the move to {f} was refused: {data}")
    imap.logout()
    return {f: len(entries[k * per:(k + 1) * per]) for k, f in enumerate(folders)}


def resume(profile):
    """Times the next run: its whole wall time, and when no job was left in doubt."""
    doubt = profile.query("SELECT count(*) FROM write_job WHERE state IN ('uncertain','sending')")[0][0]
    settled = [None]
    stop = threading.Event()
    t0 = time.perf_counter()

    def watch():
        while not stop.is_set():
            try:
                left = profile.query("SELECT count(*) FROM write_job j JOIN move_witness w ON w.j=j.j "
                                     "WHERE j.state IN ('uncertain','sending')")[0][0]
            except sqlite3.Error:
                left = None
            if left == 0 and settled[0] is None:
                settled[0] = time.perf_counter() - t0
                return
            time.sleep(0.02)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    out = profile.run("sync", "work", "--once")
    whole = time.perf_counter() - t0
    stop.set()
    watcher.join()
    return doubt, whole, settled[0], out.strip()


def check(profile, dovecot, expected):
    where = server_folders(dovecot)
    doubled = {m: f for m, f in where.items() if len(f) != 1}
    counts = collections.Counter(f[0] for f in where.values() if len(f) == 1)
    states = dict(profile.query("SELECT state, count(*) FROM write_job GROUP BY state"))
    ok = not doubled and all(counts.get(f, 0) == n for f, n in expected.items()) and set(states) == {"applied"}
    return ok, doubled, dict(counts), states


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=3000)
    ap.add_argument("--jobs", type=int, nargs="+", default=[1000])
    ap.add_argument("--mode", choices=("killed", "built"), default="built")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release", "bin"))
    args = ap.parse_args()
    orvelctl = os.path.join(args.build, "orvelctl")
    for jobs in args.jobs:
        if args.mode == "killed" and jobs != min(args.messages, 1000):
            sys.exit("a killed run of the whole inbox leaves its first batch, min(messages, 1000), in doubt")
        if jobs > args.messages:
            sys.exit("more jobs than messages")
        with tempfile.TemporaryDirectory(prefix="orvel-resume-") as scratch:
            os.chmod(scratch, 0o755)
            dovecot = Dovecot(os.path.join(scratch, "dovecot"))
            try:
                source = os.path.join(scratch, "maildir")
                maildir_of(source, args.messages)
                dovecot.fill_inbox(source)
                dovecot.status("INBOX")
                tls = os.path.join(dovecot.folder, "tls")
                proxy = HoldProxy(os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"), dovecot.ca,
                                  dovecot.port)
                profile = Profile(orvelctl, os.path.join(scratch, "profile"), dovecot, proxy.port)
                if args.mode == "killed":
                    expected = killed(profile, dovecot, proxy, args.messages)
                else:
                    expected = built(profile, dovecot, jobs)
                doubt, whole, settled, out = resume(profile)
                ok, doubled, counts, states = check(profile, dovecot, expected)
                settled_text = f"{settled:.2f} s" if settled is not None else "not seen"
                print(f"mode={args.mode} messages={args.messages} jobs={jobs} in_doubt={doubt} "
                      f"resume={whole:.2f} s settled={settled_text} checked={'ok' if ok else 'FAILED'}", flush=True)
                print(f"  {out}")
                if not ok:
                    print(f"  doubled={doubled} counts={counts} states={states}", flush=True)
                proxy.close()
            finally:
                dovecot.stop()


if __name__ == "__main__":
    main()
