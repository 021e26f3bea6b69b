#!/usr/bin/env python3
"""Search on a profile synced from a real IMAP account, beside notmuch and mu
on the same mail, in one run.

Starts a Dovecot on loopback (tests/servers/dovecot.sh) holding a fixed
mailbox of N messages in five folders (tests/servers/mail_corpus.py, default
20,000, of the last 20 days), makes a fresh profile with `orvelctl sync work
--once`, copies the same messages into a plain Maildir for notmuch and mu and
indexes it in each. Then ten queries that fit that mailbox, in interleaved
rounds, each a fresh process: `orvelctl search TEXT` (through the engine) and
`orvelctl search TEXT --offline` beside `notmuch search --limit=50` and `mu
find --maxnum=50`. Prints the medians, each form's ratio over the faster peer,
and how many messages each finds in all (ours: its search page's total).
Where this build has no `search TEXT` through the engine, the engine's search
page command (`search-mail TEXT --limit 50`) stands for it.

    ./dev build release --target orvelctl
    bench/peers/imap_search.py [--messages N] [--runs N] [--keep DIR]
"""

import argparse
import collections
import email.parser
import email.policy
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

from imap_account import ROOT, SERVERS, Dovecot, ServerLog, add_account
from run import Peers, cell, rounds, run

FOLDERS = ("INBOX", "Archive", "Sent", "Work", "Lists")


def thread_number(maildir):
    """The number in the subject of the longest numbered thread: a word that
    only that thread's messages hold."""
    numbers = collections.Counter()
    parser = email.parser.BytesHeaderParser(policy=email.policy.default)
    for d, _, names in os.walk(maildir):
        for name in names:
            with open(os.path.join(d, name), "rb") as f:
                subject = str(parser.parse(f).get("Subject", ""))
            m = re.search(r"\((\d+)\)$", subject)
            if m:
                numbers[m.group(1)] += 1
    return numbers.most_common(1)[0][0]


# What a query compares on a profile synced over IMAP, which holds every
# message's header and only the bodies read so far, beside notmuch and mu,
# which index every body.
SAME = "same fields"
BODIES = "not the same: ours without bodies"


def queries(rare, start, end):
    """(what it shows, ours, notmuch, mu, what it compares), in words of
    mail_corpus.py. "budget" lives in the bodies as well as the subjects, and
    "hugo" in the greetings and signatures of the bodies as well as in the
    addresses: ours finds them in the headers alone."""
    day = timedelta(days=1)
    return [
        ("common word", "budget", "budget", "budget", BODIES),
        ("rare word", rare, rare, rare, SAME + " (subject)"),
        ("phrase", '"launch plan"', '"launch plan"', '"launch plan"', SAME + " (subject)"),
        ("sender", "from:example.de", "from:example.de", "from:example.de", SAME + " (sender)"),
        # notmuch's to: takes Cc too, as ours does; mu's does not.
        ("recipient", "to:ines", "to:ines", "to:ines or cc:ines", SAME + " (To and Cc)"),
        ("subject word", "subject:lisbon", "subject:lisbon", "subject:lisbon", SAME + " (subject)"),
        ("two words", "lisbon hugo", "lisbon and hugo", "lisbon and hugo", BODIES),
        ("two words with OR", "lisbon OR allotment", "lisbon or allotment", "lisbon or allotment",
         SAME + " (subject)"),
        ("no match", "zeppelin", "zeppelin", "zeppelin", SAME),
        ("date range", f"after:{start:%Y-%m-%d} before:{end:%Y-%m-%d}",
         f"date:{start:%Y-%m-%d}..{end - day:%Y-%m-%d}", f"date:{start:%Y%m%d}..{end - day:%Y%m%d}",
         SAME + " (date)"),
    ]


def copy_maildir(dovecot_mail, maildir):
    """The messages alone, one plain Maildir folder each, without Dovecot's own files."""
    for folder in FOLDERS:
        src = dovecot_mail if folder == "INBOX" else os.path.join(dovecot_mail, "." + folder)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, folder, sub))
        for sub in ("cur", "new"):
            for name in os.listdir(os.path.join(src, sub)):
                shutil.copy2(os.path.join(src, sub, name), os.path.join(maildir, folder, sub, name))


def engine_search(orvelctl, profile, env):
    """The engine's search as a command: `search TEXT`, or where this build
    has no such form yet, the engine's search page (`search-mail TEXT --limit
    50`, which prints its figures instead of the hits)."""
    p = subprocess.run([orvelctl, "--profile", profile, "search", "budget"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if p.returncode == 0:
        return "search", lambda text: [orvelctl, "--profile", profile, "search", text]
    return "search-mail", lambda text: [orvelctl, "--profile", profile, "search-mail", text, "--limit", "50"]


def ours_total(orvelctl, profile, text, env):
    """The total of the engine's search page: conversations."""
    out = run([orvelctl, "--profile", profile, "search-mail", text], env=env).stdout
    m = re.search(r"total=(\d+\+?)", out)
    return m.group(1) if m else "?"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=20000)
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release", "bin"))
    ap.add_argument("--keep", help="work in this new folder and keep it")
    args = ap.parse_args()
    if args.keep and os.path.exists(args.keep) and os.listdir(args.keep):
        sys.exit(f"{args.keep} is not empty")
    orvelctl = os.path.join(args.build, "orvelctl")
    if not os.access(orvelctl, os.X_OK):
        sys.exit(f"missing {orvelctl}: ./dev build release --target orvelctl")

    work = args.keep or tempfile.mkdtemp(prefix="orvel-imap-search-")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    dovecot = None
    try:
        dovecot = Dovecot(os.path.join(work, "dovecot"))
        mail = dovecot.mail
        now = datetime.now(timezone.utc)
        run([sys.executable, os.path.join(SERVERS, "mail_corpus.py"), mail, "--messages", str(args.messages),
             "--seed", "7", "--end", "now", "--days", "20"])
        env = dovecot.env

        profile = os.path.join(work, "profile")
        add_account(orvelctl, profile, dovecot)
        log = ServerLog(os.path.join(dovecot.folder, "dovecot.log"))
        t = time.perf_counter()
        run([orvelctl, "--profile", profile, "sync", "work", "--once"], env=env)
        sync_s = time.perf_counter() - t
        served = log.since()

        maildir = os.path.join(work, "Maildir")
        copy_maildir(mail, maildir)
        peers = Peers(maildir, work)
        notmuch_s, mu_s = peers.index()

        print(f"corpus: {args.messages} messages in 5 folders on Dovecot (loopback, TLS), {work}")
        print(f"ours: orvelctl sync work --once {sync_s:.1f} s: "
              + run([orvelctl, "--profile", profile, "stats"], env=env).stdout.strip()
              + f"; the server sent {served['hdr_count']} headers and {served['body_count']} bodies")
        print(f"notmuch new {notmuch_s:.1f} s, mu index {mu_s:.1f} s")

        start = (now - timedelta(days=10)).replace(hour=0, minute=0, second=0, microsecond=0)
        qs = queries(thread_number(maildir), start, start + timedelta(days=3))
        print()
        form, engine = engine_search(orvelctl, profile, env)
        print(f"first 50 hits, milliseconds (median of {args.runs}; lines printed in brackets; "
              "--offline prints up to 100)")
        print(f"{'query':<20}{form:>14}{'--offline':>14}{'notmuch':>14}{'mu':>14}"
              f"{'ratio':>7}{'offline':>8}")
        for name, ours, nm, mu, compares in qs:
            e, o, a, b = rounds([(engine(ours), env),
                                 ([orvelctl, "--profile", profile, "search", ours, "--offline"], env)]
                                + peers.commands(nm, mu), args.runs)
            best = min(a[0], b[0])
            print(f"{name:<20}{cell(e)}{cell(o)}{cell(a)}{cell(b)}{e[0] / best:>7.2f}{o[0] / best:>8.2f}"
                  f"  {compares}")
        print("ratio: orvelctl search's whole process over the faster peer's, through the engine "
              "and --offline (below 1 is faster)")

        print()
        print("every match: ours (conversations, its search page's total; 1000+ is more than it counts), "
              "notmuch messages/threads, mu messages")
        print(f"{'query':<20}{'ours':>8}{'notmuch':>16}{'mu':>8}   {'compares':<36}queries: ours | notmuch | mu")
        for name, ours, nm, mu, compares in qs:
            messages, threads, found = peers.counts(nm, mu)
            print(f"{name:<20}{ours_total(orvelctl, profile, ours, env):>8}{messages:>10}/{threads:<5}"
                  f"{found:>8}   {compares:<36}{ours} | {nm} | {mu}")
        print("ours holds every header of IMAP mail and no body until it is read: a word of the bodies "
              "finds only the headers that hold it, where notmuch and mu search every body")
    finally:
        if dovecot:
            dovecot.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
