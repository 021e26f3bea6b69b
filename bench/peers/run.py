#!/usr/bin/env python3
"""Search side by side with notmuch and mu, on the same corpus, in one run.

Generates the corpus (peers_corpus make: default 25,000 messages without
copies, words and correspondents of a skewed spread) as a profile and as a
Maildir, indexes the Maildir with notmuch and with mu, then runs the same
queries in each, warm. The queries are chosen from the mail by what they
match, and each tool's count of every match is checked against the count the
generator gives: a count that differs ends the run with the table of counts.
Two timings per query:
  - the search page inside the engine (peers_corpus engine, 50 hits), and
  - the whole process as a person starts it: `orvelctl search TEXT --offline`,
    which prints the first 100 hits, beside `notmuch search --limit=100` and
    `mu find --maxnum=100`, each a fresh process, so start-up counts.
Intake is messages per second: ours as records handed to the store in
process (no files, no MIME parsing), and through the program's own road, the
same mail on a loopback Dovecot taken in by `orvelctl sync work --once` until
complete (headers, no bodies); notmuch new and mu index read and parse every
file of the Maildir.

With --baseline, another build's orvelctl (a folder holding it) is timed in
the same rounds on the same profile, to compare a change with what came before.

    ./dev build release --target orvelctl peers_corpus
    bench/peers/run.py [--messages N] [--runs N] [--keep DIR] [--baseline DIR] [--no-imap]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import imap_account

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The hits `orvelctl search --offline` prints; the peers are asked for as many.
PAGE = 100
# The most conversations the engine's search counts; beyond, it says "1000+".
COUNTED = 1000
# Every tool reads the dates of the queries as days of its local time zone.
os.environ["TZ"] = "UTC"


def read_queries(path):
    """The queries peers_corpus wrote: (name, ours, notmuch, mu, messages,
    conversations)."""
    out = []
    for line in open(path):
        name, ours, nm, mu, messages, conversations = line.rstrip("\n").split("\t")
        out.append((name, ours, nm, mu, int(messages), int(conversations)))
    return out


def run(cmd, env=None, check=True):
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and p.returncode != 0:
        sys.exit(f"failed ({p.returncode}): {' '.join(cmd)}\n{p.stderr}")
    return p


def timed(cmd, env=None):
    t = time.perf_counter()
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return (time.perf_counter() - t) * 1000, p


def rounds(commands, runs):
    """Times each of COMMANDS ((argv, env) pairs) as a fresh process: two warm
    runs of each, then RUNS rounds of one run of each in turn, so a drift of the
    machine's speed falls on all of them alike. Per command: the median and
    fastest wall time and the number of lines its last run printed."""
    for cmd, env in commands:
        for _ in range(2):
            timed(cmd, env)
    times = [[] for _ in commands]
    last = [None] * len(commands)
    for _ in range(runs):
        for i, (cmd, env) in enumerate(commands):
            ms, p = timed(cmd, env)
            times[i].append(ms)
            last[i] = p
    return [(statistics.median(t), min(t), len([l for l in p.stdout.splitlines() if l.strip()]))
            for t, p in zip(times, last)]


class Peers:
    """notmuch and mu, each with its own index of one Maildir."""

    def __init__(self, maildir, work):
        for tool in ("notmuch", "mu"):
            if not shutil.which(tool):
                sys.exit(f"{tool} is not installed (Debian: notmuch, maildir-utils; ./dev setup peers)")
        config = os.path.join(work, "notmuch-config")
        with open(config, "w") as f:
            f.write(f"[database]\npath={maildir}\n[user]\nname=Bench\nprimary_email=bench@invalid\n"
                    "[new]\ntags=unread;inbox;\n[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n")
        self.notmuch_env = dict(os.environ, NOTMUCH_CONFIG=config)
        self.muhome = os.path.join(work, "mu")
        self.maildir = maildir

    def index(self):
        """Indexes the Maildir in each; the seconds notmuch new and mu index took."""
        t = time.perf_counter()
        run(["notmuch", "new", "--quiet"], env=self.notmuch_env)
        notmuch_s = time.perf_counter() - t
        run(["mu", "init", f"--muhome={self.muhome}", f"--maildir={self.maildir}"])
        t = time.perf_counter()
        run(["mu", "index", f"--muhome={self.muhome}", "--quiet"])
        return notmuch_s, time.perf_counter() - t

    def commands(self, notmuch_query, mu_query):
        """The first PAGE hits of each, as a person asks for them."""
        return [(["notmuch", "search", f"--limit={PAGE}", notmuch_query], self.notmuch_env),
                (["mu", "find", f"--muhome={self.muhome}", f"--maxnum={PAGE}", mu_query], None)]

    def counts(self, notmuch_query, mu_query):
        """Every match: notmuch's messages and threads, mu's messages."""
        def notmuch_count(output):
            return int(run(["notmuch", "count", f"--output={output}", notmuch_query],
                           env=self.notmuch_env).stdout.strip() or 0)
        mu = run(["mu", "find", f"--muhome={self.muhome}", "--fields=i", mu_query], check=False)
        return notmuch_count("messages"), notmuch_count("threads"), len(mu.stdout.splitlines())


def cell(figure):
    """A median with the lines printed beside it."""
    return f"{figure[0]:>8.2f} [{figure[2]:>3}]"


def corpus_arguments(ap, runs):
    """The options of the benchmarks on this corpus: its size, the rounds, the
    build folder and a folder to keep it in."""
    ap.add_argument("--messages", type=int, default=25000)
    ap.add_argument("--runs", type=int, default=runs)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release", "bin"))
    ap.add_argument("--keep", help="make the corpus in this folder and keep it")


def programs(build):
    """orvelctl and peers_corpus of the build folder; exits naming one missing."""
    orvelctl = os.path.join(build, "orvelctl")
    corpus = os.path.join(build, "peers_corpus")
    for b in (orvelctl, corpus):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b}: ./dev build release --target orvelctl peers_corpus")
    return orvelctl, corpus


def check_counts(queries, engine, offline_lines, peers):
    """Every tool's count of every query beside what the corpus holds; exits
    with the table when one differs. Ours counts conversations (at most
    COUNTED, then "1000+"), notmuch messages and threads, mu messages."""
    print()
    print("every match, checked against the corpus: messages / conversations; ours counts "
          f"conversations, at most {COUNTED} (then {COUNTED}+)")
    print(f"{'query':<24}{'corpus':>13}{'orvelctl':>10}{'--offline':>10}{'notmuch':>14}{'mu':>8}  ")
    wrong = []
    for name, _, nm, mu, messages, conversations in queries:
        total = engine[name][3]
        ours_ok = total == (f"{COUNTED}+" if conversations > COUNTED else str(conversations))
        lines_ok = offline_lines[name] == min(PAGE, conversations)
        nm_messages, nm_threads, mu_messages = peers.counts(nm, mu)
        peers_ok = (nm_messages, nm_threads, mu_messages) == (messages, conversations, messages)
        ok = ours_ok and lines_ok and peers_ok
        if not ok:
            wrong.append(name)
        print(f"{name:<24}{messages:>6} /{conversations:>5}{total:>10}{offline_lines[name]:>10}"
              f"{nm_messages:>7} /{nm_threads:>5}{mu_messages:>8}  {'ok' if ok else 'DIFFERS'}")
    if wrong:
        sys.exit("the counts differ from the corpus for: " + ", ".join(wrong))


def imap_intake(orvelctl, maildir, work):
    """The Maildir's mail in the INBOX of a loopback Dovecot, taken in by
    `orvelctl sync work --once` until complete: seconds, runs, messages added,
    conversations the profile holds."""
    dovecot = imap_account.Dovecot(os.path.join(work, "dovecot"))
    try:
        dovecot.fill_inbox(maildir)
        dovecot.status("INBOX")
        profile = os.path.join(work, "imap-profile")
        imap_account.add_account(orvelctl, profile, dovecot)
        seconds, runs, added = imap_account.sync_until_complete(orvelctl, profile, dovecot.env)
        stats = run([orvelctl, "--profile", profile, "stats"], env=dovecot.env).stdout.strip()
        return seconds, runs, added, stats
    finally:
        dovecot.stop()
        shutil.rmtree(os.path.join(work, "imap-profile"), ignore_errors=True)
        shutil.rmtree(os.path.join(work, "dovecot"), ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    corpus_arguments(ap, runs=15)
    ap.add_argument("--baseline", help="a folder holding another build's orvelctl, timed beside")
    ap.add_argument("--no-imap", action="store_true", help="without the intake through a loopback Dovecot")
    args = ap.parse_args()

    orvelctl, corpus = programs(args.build)

    work = args.keep or tempfile.mkdtemp(prefix="orvel-peers-")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)  # Dovecot's mail processes read below it
    try:
        made = {}
        for line in run([corpus, "make", work, str(args.messages)]).stdout.splitlines():
            k, v = line.split()
            made[k] = float(v)
        n = int(made["messages"])
        maildir = os.path.join(work, "Maildir")
        queries = read_queries(os.path.join(work, "queries"))

        peers = Peers(maildir, work)
        notmuch_s, mu_s = peers.index()

        print(f"corpus: {n} messages in {int(made['conversations'])} conversations, {work}")
        print("intake, messages per second:")
        print(f"  ours, records in process (no files, no MIME parsing):")
        print(f"    taken in and indexed          {made['intake_index_msgs_per_s']:>9.0f}")
        print(f"    with every body stored        {made['all_msgs_per_s']:>9.0f}")
        print(f"    the index alone               {made['index_msgs_per_s']:>9.0f}")
        if not args.no_imap:
            seconds, runs, added, stats = imap_intake(orvelctl, maildir, work)
            if added != n:
                sys.exit(f"sync work --once added {added} of the {n} messages ({stats})")
            print(f"  ours, the same mail over IMAP (loopback Dovecot), `sync work --once` until complete,")
            print(f"    headers without bodies ({runs} run(s), {seconds:.2f} s, {stats})")
            print(f"                                  {n / seconds:>9.0f}")
        print(f"  notmuch new, every file read and parsed  {n / notmuch_s:>9.0f}")
        print(f"  mu index, every file read and parsed     {n / mu_s:>9.0f}")

        engine = {}
        out = run([corpus, "engine", work] + [q[1] for q in queries]).stdout.splitlines()
        for (name, *_), line in zip(queries, out):
            median, fastest, hits, total, _ = line.split(" ", 4)
            engine[name] = (float(median), float(fastest), int(hits), total)

        profile = os.path.join(work, "profile")
        offline_lines = {}
        for name, ours, *_ in queries:
            out = run([orvelctl, "--profile", profile, "search", ours, "--offline"]).stdout
            offline_lines[name] = len([l for l in out.splitlines() if l.strip()])
        check_counts(queries, engine, offline_lines, peers)

        print()
        print("first hits (engine page 50, whole process %d), milliseconds (median of %d; hits or "
              "lines printed in brackets)" % (PAGE, args.runs))
        before = f"{'baseline':>14}" if args.baseline else ""
        print(f"{'query':<24}{'engine page':>14}{'orvelctl':>14}{before}{'notmuch':>14}{'mu':>14}"
              f"{'ratio':>8}")
        programs_timed = [orvelctl] + ([os.path.join(args.baseline, "orvelctl")] if args.baseline else [])
        for name, ours, nm, mu, _, _ in queries:
            figures = rounds([([p, "--profile", profile, "search", ours, "--offline"], None) for p in programs_timed]
                             + peers.commands(nm, mu), args.runs)
            o, a, b = figures[0], figures[-2], figures[-1]
            e = engine[name]
            cells = "".join(cell(f) for f in figures)
            print(f"{name:<24}{e[0]:>8.2f} [{e[2]:>3}]{cells}{o[0] / min(a[0], b[0]):>8.2f}")
        print("ratio: orvelctl's whole process over the faster peer's (below 1 is faster)")
        for name, ours, nm, mu, _, _ in queries:
            print(f"  {name}: {ours} | {nm} | {mu}")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
