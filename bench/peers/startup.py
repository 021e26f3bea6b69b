#!/usr/bin/env python3
"""Start-up side by side with notmuch and mu, on the same mail, in one run.

Writes the generated corpus (default 25,000 messages) as a profile and as a
Maildir (peers_corpus, as run.py does), indexes the Maildir with notmuch and
with mu, then times short commands as whole processes, each a fresh process,
interleaved round by round so that a drift of the machine's speed falls on all
of them alike:
  - `orvelctl --help`, `orvelctl stats` and a search that finds nothing
    (`orvelctl search WORD --offline`) on the profile;
  - `notmuch --version`, `notmuch count WORD` and `mu find WORD` on the
    Maildir's indexes.
A kept folder that already holds the corpus is used as it is. Prints the median and fastest wall time of each, and how many shared objects
each of ours loads (the dynamic loader's own trace). With --baseline, the
same three commands of another build's orvelctl (a folder holding it) are
timed in the same rounds, to compare a change with what came before.

    ./dev build release --target orvelctl peers_corpus
    bench/peers/startup.py [--messages N] [--runs N] [--keep DIR] [--baseline DIR]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import Peers, corpus_arguments, programs, rounds  # noqa: E402

# In no message of the corpus (its made-up words hold no w, x, y or q).
NO_HIT = "zyxwvutsrq"


def loaded(cmd):
    """How many shared objects the dynamic loader opened for CMD (itself and
    the kernel's vDSO left out)."""
    env = dict(os.environ, LD_DEBUG="files")
    p = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    names = set()
    for line in p.stderr.splitlines():
        if "file=" in line:
            names.add(os.path.basename(line.split("file=", 1)[1].split()[0]))
    return len(names)


def main():
    ap = argparse.ArgumentParser()
    corpus_arguments(ap, runs=50)
    ap.add_argument("--baseline", help="a folder holding another build's orvelctl, timed beside")
    args = ap.parse_args()

    orvelctl, corpus = programs(args.build)

    work = args.keep or tempfile.mkdtemp(prefix="orvel-startup-")
    os.makedirs(work, exist_ok=True)
    try:
        maildir = os.path.join(work, "Maildir")
        profile = os.path.join(work, "profile")
        peers = Peers(maildir, work)
        if not os.path.isdir(profile):
            subprocess.run([corpus, "make", work, str(args.messages)], check=True, stdout=subprocess.DEVNULL)
            peers.index()

        def of(program, tag):
            return [
                (f"orvelctl{tag} --help", [program, "--help"]),
                (f"orvelctl{tag} stats", [program, "--profile", profile, "stats"]),
                (f"orvelctl{tag} search (no hit)", [program, "--profile", profile, "search", NO_HIT, "--offline"]),
            ]

        ours = of(orvelctl, "")
        if args.baseline:
            ours += of(os.path.join(args.baseline, "orvelctl"), " [baseline]")
        theirs = [
            ("notmuch --version", ["notmuch", "--version"], peers.notmuch_env),
            ("notmuch count (no hit)", ["notmuch", "count", NO_HIT], peers.notmuch_env),
            ("mu find (no hit)", ["mu", "find", f"--muhome={peers.muhome}", NO_HIT], None),
        ]
        commands = [(cmd, None) for _, cmd in ours] + [(cmd, env) for _, cmd, env in theirs]
        figures = rounds(commands, args.runs)

        made = sum(len(os.listdir(os.path.join(maildir, d))) for d in ("cur", "new"))
        print(f"corpus: {made} messages, {work}")
        print(f"whole process, milliseconds (median and fastest of {args.runs}, interleaved)")
        print(f"{'command':<40}{'median':>9}{'fastest':>9}{'objects':>9}")
        for (name, cmd), (median, fastest, _) in zip(ours, figures):
            print(f"{name:<40}{median:>9.2f}{fastest:>9.2f}{loaded(cmd):>9}")
        for (name, _, _), (median, fastest, _) in zip(theirs, figures[len(ours):]):
            print(f"{name:<40}{median:>9.2f}{fastest:>9.2f}")
        print("objects: shared objects the dynamic loader opened, those loaded later included")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
