#!/usr/bin/env python3
"""Search side by side with notmuch and mu, on the same corpus, in one run.

Writes the demonstration corpus (default 25,000 messages) as a profile and as
a Maildir, indexes the Maildir with notmuch and with mu, then runs the same
queries in each, warm. Two figures per query:
  - the search page inside the engine (peers_corpus engine, 50 hits), and
  - the whole process as a person starts it: `orvelctl search TEXT --offline`,
    which prints the first 100 hits, beside `notmuch search --limit=100` and
    `mu find --maxnum=100`, each a fresh process, so start-up counts.
Indexing is messages per second: ours while the corpus is taken in, stored
and indexed, and the index alone; notmuch new and mu index on the Maildir.

With --baseline, another build's orvelctl (a folder holding it) is timed in
the same rounds on the same profile, to compare a change with what came before.

    ./dev build release --target orvelctl peers_corpus
    bench/peers/run.py [--messages N] [--runs N] [--keep DIR] [--baseline DIR]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# (what it shows, ours, notmuch, mu). In the corpus of 25,000 messages the
# common word is in 7,811 messages, the rare word in 6 (one message of each
# copy of the mailbox) and the word of the date range in 417 of that range.
QUERIES = [
    ("common word", "email", "email", "email"),
    ("rare word", "airways", "airways", "airways"),
    ("phrase", '"verification code"', '"verification code"', '"verification code"'),
    ("sender", "from:meridianbank.example", "from:meridianbank.example", "from:meridianbank.example"),
    ("recipient", "to:maren", "to:maren", "to:maren"),
    ("subject word", "subject:order", "subject:order", "subject:order"),
    ("two words", "meeting client", "meeting and client", "meeting and client"),
    ("two words with OR", "parcel OR tickets", "parcel or tickets", "parcel or tickets"),
    ("date range", "after:2023-06-01 before:2023-07-01", "date:2023-06-01..2023-06-30",
     "date:20230601..20230630"),
    ("word and date range", "parcel after:2023-01-01 before:2023-07-01",
     "parcel and date:2023-01-01..2023-06-30", "parcel and date:20230101..20230630"),
]


# The hits `orvelctl search --offline` prints; the peers are asked for as many.
PAGE = 100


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


def main():
    ap = argparse.ArgumentParser()
    corpus_arguments(ap, runs=15)
    ap.add_argument("--baseline", help="a folder holding another build's orvelctl, timed beside")
    args = ap.parse_args()

    orvelctl, corpus = programs(args.build)

    work = args.keep or tempfile.mkdtemp(prefix="orvel-peers-")
    os.makedirs(work, exist_ok=True)
    try:
        made = {}
        for line in run([corpus, "make", work, str(args.messages)]).stdout.splitlines():
            k, v = line.split()
            made[k] = float(v)
        n = int(made["messages"])
        maildir = os.path.join(work, "Maildir")

        peers = Peers(maildir, work)
        notmuch_s, mu_s = peers.index()
        notmuch_rate, mu_rate = n / notmuch_s, n / mu_s

        print(f"corpus: {n} messages, {work}")
        print("indexing, messages per second:")
        print(f"  ours, intake + index           {made['intake_index_msgs_per_s']:>9.0f}")
        print(f"  ours, with every body stored   {made['all_msgs_per_s']:>9.0f}")
        print(f"  ours, the index alone          {made['index_msgs_per_s']:>9.0f}")
        print(f"  notmuch new                    {notmuch_rate:>9.0f}")
        print(f"  mu index                       {mu_rate:>9.0f}")

        engine = {}
        out = run([corpus, "engine", work] + [q[1] for q in QUERIES]).stdout.splitlines()
        for (name, *_), line in zip(QUERIES, out):
            median, fastest, hits, _ = line.split(" ", 3)
            engine[name] = (float(median), float(fastest), int(hits))

        print()
        print("first hits (engine page 50, whole process %d), milliseconds (median of %d; hits or "
              "lines printed in brackets)" % (PAGE, args.runs))
        before = f"{'baseline':>14}" if args.baseline else ""
        print(f"{'query':<22}{'engine page':>14}{'orvelctl':>14}{before}{'notmuch':>14}{'mu':>14}"
              f"{'ratio':>8}")
        profile = os.path.join(work, "profile")
        programs_timed = [orvelctl] + ([os.path.join(args.baseline, "orvelctl")] if args.baseline else [])
        for name, ours, nm, mu in QUERIES:
            figures = rounds([([p, "--profile", profile, "search", ours, "--offline"], None) for p in programs_timed]
                             + peers.commands(nm, mu), args.runs)
            o, a, b = figures[0], figures[-2], figures[-1]
            e = engine[name]
            cells = "".join(cell(f) for f in figures)
            print(f"{name:<22}{e[0]:>8.2f} [{e[2]:>3}]{cells}{o[0] / min(a[0], b[0]):>8.2f}")
        print("ratio: orvelctl's whole process over the faster peer's (below 1 is faster)")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
