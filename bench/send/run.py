#!/usr/bin/env python3
"""Sending mail from the command line beside a bare SMTP submission, in one run.

On a loopback Postfix that delivers into a Dovecot (tests/servers/postfix.sh),
with one IMAP account of a fresh profile whose password is in a gnome-keyring
of this run's own session bus (as tests/e2e/mail_send_test.py), a message goes
the road a person takes:

    mail compose alice new                       a new draft
    mail draft-save ID REV --to bob@example.org --subject S --body-stdin
    mail send-later ID REV AT_MS                 AT_MS past the ten-second undo hold
    watch --events outgoing --duration-ms N      the engine running at AT_MS: it sends
    mail outgoing OP                             the message's state: accepted

Python's smtplib submits the same kind of message to the same Postfix (implicit
TLS, signed in as alice) in the same run. When a message reached bob's INBOX is
seen by an independent IMAP client (bench/send/inbox_times.py, a STATUS every
2 ms), for both roads alike.

What is timed, and what is not:
  - each orvelctl process's own wall time, from its start to its exit;
  - for orvelctl's sending, from the message's due moment (AT_MS) to the moment
    the message was seen in bob's INBOX: the engine's own work once the hold is
    over. The hold itself (from send-later to AT_MS) is not counted, nor the
    watch's start, which is over before AT_MS;
  - for smtplib, from its connecting to Postfix's "250 queued" (accepted) and to
    the moment the message was seen in bob's INBOX.
One message is timed ROUNDS times, the two roads taking turns, and the median
reported. Then MESSAGES are scheduled all due at the same moment and sent by one
running engine, timed from that moment to the last in the INBOX; beside them
smtplib submits MESSAGES in a row, once on a new connection each and once all on
one connection. Postfix's own log is read for the number of connections and
messages it took in each part, to check what each road did.

    dbus-run-session -- python3 bench/send/run.py [ORVELCTL] [--rounds 5] [--messages 100]

ORVELCTL is build/release/bin/orvelctl unless given. Prints the tables for
bench/RESULTS.md.
"""
import argparse
import email.utils
import os
import platform
import queue
import re
import shutil
import smtplib
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from email.message import EmailMessage

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SERVERS = os.path.join(ROOT, "tests", "servers")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from imap_account_test import start_keyring  # noqa: E402

BODY = "A benchmark message.\nSecond line.\n"
# The engine holds a scheduled message at least this long (the undo hold);
# send-later refuses a moment nearer than that.
HOLD_MS = 10_000
# How far past the hold one message is scheduled: the watch's engine starts in
# this time, before the message is due.
LEAD_MS = 2_000
# How long the watch of one message runs past its due moment.
AFTER_ONE_MS = 6_000
# The longest the engine is given for the messages of the row past their due moment.
AFTER_ROW_MS = 300_000


def ports_of(path):
    with open(path) as ports:
        return dict(line.split() for line in ports)


def now_ms():
    return time.time() * 1000


class Lines:
    """The lines of a child's standard output, read as they come, with the
    moment (wall clock, ms) each was read."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            self.queue.put((now_ms(), line.rstrip("\n")))
        self.queue.put((now_ms(), None))

    def next(self, timeout):
        return self.queue.get(timeout=timeout)


class Inbox:
    """bob's INBOX as an independent IMAP client sees it: when each of the next
    `more` messages arrived."""

    def __init__(self, dovecot_dir, env, more):
        self.more = more
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "inbox_times.py"), dovecot_dir, "bob", str(more)],
            env=env, stdout=subprocess.PIPE, text=True)
        self.lines = Lines(self.process.stdout)
        _, first = self.lines.next(timeout=60)
        if first != "ready":
            raise RuntimeError(f"the INBOX watcher did not start: {first}")
        self.times = []
        self.done = False

    def wait(self, timeout):
        """The arrival moments (ms), once all came; None when they did not in time."""
        deadline = time.monotonic() + timeout
        while not self.done:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                _, line = self.lines.next(timeout=left)
            except queue.Empty:
                return None
            if line is None or line == "done":
                self.done = True
            else:
                found = re.match(r"t_ms=(\S+) count=(\d+)", line)
                self.times.append(float(found.group(1)))
        self.process.wait(timeout=30)
        # One STATUS may find several new messages at once: each is given that moment.
        return self.times + [self.times[-1]] * (self.more - len(self.times))

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


class PostfixLog:
    """What Postfix's own log says it did between two marks."""

    def __init__(self, path):
        self.path = path

    def mark(self):
        # Its log writer runs on its own: the lines of what is over may come a moment late.
        time.sleep(0.5)
        return os.path.getsize(self.path)

    def between(self, start, end):
        with open(self.path, "rb") as log:
            log.seek(start)
            text = log.read(end - start).decode(errors="replace")
        connections = len(re.findall(r"postfix/smtpd\[\d+\]: connect from ", text))
        taken = len(re.findall(r"postfix/cleanup\[\d+\]: \w+: message-id=", text))
        delivered = len(re.findall(r"postfix/lmtp\[\d+\]: \w+: to=<bob@example.org>.* status=sent ", text))
        return connections, taken, delivered


class Orvel:
    def __init__(self, program, profile, env):
        self.program, self.profile, self.env = program, profile, env

    def command(self, *words):
        return [self.program, "--profile", self.profile, *words]

    def run(self, *words, stdin=None):
        """The process's standard output and its wall time in seconds."""
        start = time.perf_counter()
        p = subprocess.run(self.command(*words), env=self.env, input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=300)
        took = time.perf_counter() - start
        if p.returncode != 0:
            raise RuntimeError(f"{words[:2]} failed ({p.returncode}): {p.stderr.strip()}")
        return p.stdout, took

    def draft(self, subject):
        """A draft written to bob: its id and revision, and the two processes' times."""
        out, compose_s = self.run("mail", "compose", "alice", "new")
        found = re.search(r"draft=(\S+) revision=(\d+)", out)
        out, save_s = self.run("mail", "draft-save", found.group(1), found.group(2), "--to", "bob@example.org",
                               "--subject", subject, "--body-stdin", stdin=BODY)
        saved = re.search(r"draft=(\S+) revision=(\d+)", out)
        return saved.group(1), saved.group(2), compose_s, save_s

    def send_later(self, draft, revision, at_ms):
        out, took = self.run("mail", "send-later", draft, revision, str(int(at_ms)))
        if not re.match(r"action_id=\d+ state=scheduled ", out):
            raise RuntimeError(f"not scheduled: {out}")
        return re.match(r"action_id=(\d+)", out).group(1), took

    def outgoing(self, op):
        """The message's state, the engine's own lateness past its due moment, and the time taken."""
        out, took = self.run("mail", "outgoing", op)
        state = re.match(r"action_id=\d+ state=(\S+)", out).group(1)
        late = re.search(r"late_ms=Some\((\d+)\)", out)
        return state, int(late.group(1)) if late else None, took

    def watch(self, duration_ms):
        """The engine kept running for duration_ms, as `watch` runs it; the moment it was ready."""
        process = subprocess.Popen(self.command("watch", "--events", "outgoing", "--duration-ms",
                                                str(int(duration_ms))),
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = Lines(process.stdout)
        _, first = lines.next(timeout=120)
        if first is None or not first.startswith("watch ready "):
            process.wait()
            raise RuntimeError(f"watch did not start: {first} {process.stderr.read()}")
        return process, lines


def end_watch(process, lines, early):
    """Lets the watch end at its duration, or ends it at once when `early`
    (the messages all arrived and what follows is not measured)."""
    if early and process.poll() is None:
        process.terminate()
    process.wait(timeout=AFTER_ROW_MS / 1000 + 60)
    shown = []
    while True:
        try:
            _, line = lines.next(timeout=10)
        except queue.Empty:
            break
        if line is None:
            break
        shown.append(line)
    return shown


def sent_by_watch(o, mail_dir, env, count, due, after_ms, early):
    """The engine kept running from before `due` to after_ms past it, and the
    moments the next `count` messages reached bob's INBOX (None if they did not)."""
    process, lines = o.watch(due - now_ms() + after_ms)
    ended = False
    try:
        inbox = Inbox(os.path.join(mail_dir, "dovecot"), env, count)
        try:
            arrived = inbox.wait(timeout=(due - now_ms() + after_ms) / 1000 + 5)
        finally:
            inbox.close()
        end_watch(process, lines, early)
        ended = True
    finally:
        if not ended:
            end_watch(process, lines, early=True)
    return arrived


def orvel_one(o, mail_dir, env, subject):
    """One message the whole road; seconds of each process, ms from due to the INBOX."""
    draft, revision, compose_s, save_s = o.draft(subject)
    due = now_ms() + HOLD_MS + LEAD_MS
    op, later_s = o.send_later(draft, revision, due)
    arrived = sent_by_watch(o, mail_dir, env, 1, due, AFTER_ONE_MS, early=False)
    if arrived is None:
        raise RuntimeError(f"{subject}: not in the INBOX {AFTER_ONE_MS} ms after its due moment")
    state, late, outgoing_s = o.outgoing(op)
    if state != "accepted":
        raise RuntimeError(f"{subject}: state {state}")
    return {"compose": compose_s, "save": save_s, "later": later_s, "outgoing": outgoing_s,
            "inbox_ms": arrived[0] - due, "late_ms": late}


def message(subject):
    m = EmailMessage()
    m["From"] = "Alice <alice@example.org>"
    m["To"] = "bob@example.org"
    m["Subject"] = subject
    m["Date"] = email.utils.formatdate(localtime=True)
    m["Message-ID"] = email.utils.make_msgid(domain="example.org")
    m.set_content(BODY)
    return m


class Bare:
    """Python's smtplib: sign in as alice and submit, over implicit TLS."""

    def __init__(self, port, ca):
        self.port = int(port)
        self.context = ssl.create_default_context(cafile=ca)

    def connect(self):
        # The greeting name is given, as the program's client gives its own,
        # so that no name lookup of this machine is timed.
        s = smtplib.SMTP_SSL("localhost", self.port, local_hostname="[127.0.0.1]", context=self.context, timeout=60)
        s.login("alice", "secret")
        return s

    def submit(self, messages, one_connection):
        """The moment (ms) before the first connection, and each message's accepted moment."""
        accepted = []
        start = now_ms()
        if one_connection:
            with self.connect() as s:
                for m in messages:
                    s.send_message(m)
                    accepted.append(now_ms())
        else:
            for m in messages:
                with self.connect() as s:
                    s.send_message(m)
                    accepted.append(now_ms())
        return start, accepted


def bare_row(bare, mail_dir, env, messages, one_connection):
    """From the first connection: ms to each accepted, ms to each in the INBOX."""
    inbox = Inbox(os.path.join(mail_dir, "dovecot"), env, len(messages))
    try:
        start, accepted = bare.submit(messages, one_connection)
        arrived = inbox.wait(timeout=300)
    finally:
        inbox.close()
    if arrived is None:
        raise RuntimeError("smtplib's messages did not all reach the INBOX")
    return [a - start for a in accepted], [a - start for a in arrived]


def orvel_row(o, mail_dir, env, count, later_s):
    """`count` messages due at one moment, sent by one running engine."""
    drafts, compose, save = [], [], []
    for i in range(count):
        draft, revision, c, s = o.draft(f"bench row {i}")
        drafts.append((draft, revision))
        compose.append(c)
        save.append(s)
    # Every send-later must come before the moment is nearer than the hold.
    due = now_ms() + HOLD_MS + max(LEAD_MS, 3 * count * later_s * 1000)
    ops, later = [], []
    for draft, revision in drafts:
        op, s = o.send_later(draft, revision, due)
        ops.append(op)
        later.append(s)
    # Filing the Sent copies comes after the last arrival; it is not measured.
    arrived = sent_by_watch(o, mail_dir, env, count, due, AFTER_ROW_MS, early=True)
    if arrived is None:
        raise RuntimeError("the row's messages did not all reach the INBOX")
    outgoing, late = [], []
    for op in ops:
        state, lateness, s = o.outgoing(op)
        if state != "accepted":
            raise RuntimeError(f"message {op}: state {state}")
        outgoing.append(s)
        late.append(lateness)
    return {"compose": sum(compose), "save": sum(save), "later": sum(later), "outgoing": sum(outgoing),
            "inbox_ms": [a - due for a in arrived], "late_ms": late}


def version(words, pattern):
    try:
        out = subprocess.run(words, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    except OSError:
        return "?"
    found = re.search(pattern, out)
    return found.group(1) if found else "?"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvelctl", nargs="?", default=os.path.join(ROOT, "build", "release", "bin", "orvelctl"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--messages", type=int, default=100)
    args = parser.parse_args()
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        raise SystemExit("run under a session bus of its own: dbus-run-session -- python3 bench/send/run.py")
    began = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="orvel-bench-send-")
    os.chmod(scratch, 0o755)
    mail = os.path.join(scratch, "postfix")
    try:
        start_keyring(os.path.join(scratch, "home"))
        subprocess.run(["bash", os.path.join(SERVERS, "postfix.sh"), "start", mail], check=True,
                       stdout=subprocess.DEVNULL)
        smtp = ports_of(os.path.join(mail, "ports"))
        imap = ports_of(os.path.join(mail, "dovecot", "ports"))
        ca = os.path.join(mail, "dovecot", "tls", "ca.pem")
        env = dict(os.environ, SSL_CERT_FILE=ca)
        log = PostfixLog(os.path.join(mail, "postfix", "postfix.log"))
        profile = os.path.join(scratch, "profile")
        os.makedirs(profile, mode=0o700)
        o = Orvel(os.path.abspath(args.orvelctl), profile, env)
        o.run("account", "add", "imap", "--name", "alice", "--host", "localhost", "--port", imap["imaps"], "--tls",
              "implicit", "--user", "alice", "--read-only", "--address", "alice@example.org", "--identity-name",
              "Alice", "--smtp", f"localhost:{smtp['submissions']}", stdin="secret\n")
        o.run("sync", "alice", "--once")
        bare = Bare(smtp["submissions"], ca)

        # Both roads once, unmeasured.
        orvel_one(o, mail, env, "warm-up")
        bare_row(bare, mail, env, [message("warm-up")], one_connection=False)

        ones, bare_ones = [], []
        marks = {"one": [log.mark()]}
        for i in range(args.rounds):
            ones.append(orvel_one(o, mail, env, f"bench one {i}"))
            marks["one"].append(log.mark())
            accepted, arrived = bare_row(bare, mail, env, [message(f"bench one {i}")], one_connection=False)
            bare_ones.append((accepted[0], arrived[0]))
            marks["one"].append(log.mark())

        later_s = statistics.median(r["later"] for r in ones)
        start = log.mark()
        row = orvel_row(o, mail, env, args.messages, later_s)
        marks["row"] = (start, log.mark())
        batch = [message(f"bench row {i}") for i in range(args.messages)]
        new_acc, new_in = bare_row(bare, mail, env, batch, one_connection=False)
        marks["new"] = (marks["row"][1], log.mark())
        batch = [message(f"bench row {i}") for i in range(args.messages)]
        one_acc, one_in = bare_row(bare, mail, env, batch, one_connection=True)
        marks["single"] = (marks["new"][1], log.mark())

        seen = {}
        m = marks.pop("one")
        seen["one_orvel"] = [log.between(m[k], m[k + 1]) for k in range(0, len(m) - 1, 2)]
        seen["one_bare"] = [log.between(m[k], m[k + 1]) for k in range(1, len(m) - 1, 2)]
        for name, (a, b) in marks.items():
            seen[name] = log.between(a, b)
    finally:
        subprocess.run(["bash", os.path.join(SERVERS, "postfix.sh"), "stop", mail], stdout=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)
    took = time.monotonic() - began

    def med(values):
        return statistics.median(values)

    n, r = args.messages, args.rounds
    cpu = "?"
    with open("/proc/cpuinfo") as info:
        found = re.search(r"^model name\s*:\s*(.*)$", info.read(), re.M)
        cpu = found.group(1) if found else cpu
    with open("/proc/meminfo") as info:
        ram = int(re.search(r"MemTotal:\s+(\d+)", info.read()).group(1)) / 1024 / 1024
    print(f"machine: {os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}), {ram:.1f} GB, \"{cpu}\", "
          f"{platform.machine()}, load average {os.getloadavg()[0]:.1f}; run took {took:.0f} s")
    postfix = version(["postconf", "-d", "mail_version"], r"= (\S+)")
    dovecot = version(["dovecot", "--version"], r"^(\S+)")
    print(f"peers: Python {platform.python_version()} smtplib; Postfix {postfix}; Dovecot {dovecot}")
    print()

    proc_one = [x["compose"] + x["save"] + x["later"] + x["outgoing"] for x in ones]
    inbox_one = [x["inbox_ms"] for x in ones]
    whole_one = [p * 1000 + i for p, i in zip(proc_one, inbox_one)]
    print(f"One message, median of {r} rounds, ms")
    print()
    print("| road | compose | draft-save | send-later | outgoing | processes in all | start → accepted "
          "| start → in the INBOX | processes + start → in the INBOX |")
    print("|---|---|---|---|---|---|---|---|---|")
    print(f"| orvelctl (start: the due moment) | {med(x['compose'] for x in ones) * 1000:.1f} | "
          f"{med(x['save'] for x in ones) * 1000:.1f} | {med(x['later'] for x in ones) * 1000:.1f} | "
          f"{med(x['outgoing'] for x in ones) * 1000:.1f} | {med(proc_one) * 1000:.1f} | | "
          f"{med(inbox_one):.1f} | {med(whole_one):.1f} |")
    print(f"| smtplib, a new connection (start: connecting) | | | | | | {med(a for a, _ in bare_ones):.1f} | "
          f"{med(i for _, i in bare_ones):.1f} | {med(i for _, i in bare_ones):.1f} |")
    print(f"| what orvelctl adds | | | | | | | {med(inbox_one) - med(i for _, i in bare_ones):.1f} | "
          f"{med(whole_one) - med(i for _, i in bare_ones):.1f} |")
    print()
    print(f"orvelctl's own record, due moment → released (late_ms): "
          f"{sorted(x['late_ms'] for x in ones)}")
    print()

    row_proc = row["compose"] + row["save"] + row["later"] + row["outgoing"]
    row_last = row["inbox_ms"][-1] / 1000
    print(f"{n} messages in a row, s")
    print()
    print("| road | processes in all (compose, draft-save, send-later, outgoing) | start → last accepted "
          "| start → last in the INBOX | messages/s, sending | messages/s, processes + sending | "
          "Postfix: connections / messages taken |")
    print("|---|---|---|---|---|---|---|")
    print(f"| orvelctl, all due at one moment (start: that moment) | {row_proc:.2f} ({row['compose']:.2f}, "
          f"{row['save']:.2f}, {row['later']:.2f}, {row['outgoing']:.2f}) | | {row_last:.2f} | "
          f"{n / row_last:.1f} | {n / (row_proc + row_last):.1f} | {seen['row'][0]} / {seen['row'][1]} |")
    for name, label, acc, arr in (("new", "a new connection each", new_acc, new_in),
                                  ("single", "all on one connection", one_acc, one_in)):
        print(f"| smtplib, {label} (start: connecting) | | {acc[-1] / 1000:.2f} | {arr[-1] / 1000:.2f} | "
              f"{n / (arr[-1] / 1000):.1f} | {n / (arr[-1] / 1000):.1f} | {seen[name][0]} / {seen[name][1]} |")
    print(f"| what orvelctl adds, per message, over smtplib on new connections (ms) | {row_proc / n * 1000:.1f} | | "
          f"{(row_last - new_in[-1] / 1000) / n * 1000:.1f} | | | |")
    print()
    late = sorted(x for x in row["late_ms"] if x is not None)
    print(f"orvelctl's own record, due moment → released (late_ms): min {late[0]} median {med(late)} "
          f"max {late[-1]}; INBOX arrivals after the due moment, ms: first {row['inbox_ms'][0]:.0f}, "
          f"median {med(row['inbox_ms']):.0f}, last {row['inbox_ms'][-1]:.0f}")
    print(f"Postfix, one message rounds: orvelctl connections / messages taken {seen['one_orvel']}, "
          f"smtplib {seen['one_bare']}")


if __name__ == "__main__":
    main()
