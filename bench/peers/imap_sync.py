#!/usr/bin/env python3
"""Sync of a real IMAP account beside mbsync, on the same Dovecot, in one run.

Starts a Dovecot on loopback (tests/servers/dovecot.sh, its own certificate
authority trusted through SSL_CERT_FILE) holding a fixed mailbox of N
messages in five folders (tests/servers/mail_corpus.py, default 20,000, of the
last 20 days; with --older dated back from 2024, which the engine pulls as
paced backfill), and
times whole processes, interleaved run by run:
  - a first sync: `orvelctl sync work --once` into a fresh profile, beside
    `mbsync` pulling every folder into a fresh Maildir;
  - a sync with nothing changed: each of them again on what it just made;
  - a sync after 1 % of the messages changed their \\Seen flag (through
    imaplib, between two syncs; both sides see the same change).
Prints the median and fastest wall time of each, the ratio ours/mbsync, the
peak resident memory of each first sync, and what each fetched (ours: the
messages its stats count; mbsync: the files it wrote and their bytes).

    ./dev build release --target orvelctl
    bench/peers/imap_sync.py [--messages N] [--runs N] [--idle-runs N] [--flag-runs N]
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
SERVERS = os.path.join(ROOT, "tests", "servers")


def run(cmd, env=None, stdin=None, check=True):
    p = subprocess.run(cmd, env=env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and p.returncode != 0:
        sys.exit(f"failed ({p.returncode}): {' '.join(cmd)}\n{p.stdout}\n{p.stderr}")
    return p


def timed(cmd, env=None):
    """Wall time and peak resident memory (MB) of the whole process."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t = time.perf_counter()
        p = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        s = time.perf_counter() - t
        if os.waitstatus_to_exitcode(status) != 0:
            out.seek(0)
            err.seek(0)
            sys.exit(f"failed: {' '.join(cmd)}\n{out.read().decode()}\n{err.read().decode()}")
    return s, usage.ru_maxrss / 1024


def maildir_size(path):
    files = size = 0
    for d, _, names in os.walk(path):
        if os.path.basename(d) in ("cur", "new"):
            for n in names:
                files += 1
                size += os.path.getsize(os.path.join(d, n))
    return files, size


def summary(times):
    return statistics.median(times), min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=20000)
    ap.add_argument("--runs", type=int, default=3, help="first syncs of each")
    ap.add_argument("--idle-runs", type=int, default=10, help="syncs with nothing changed")
    ap.add_argument("--flag-runs", type=int, default=5, help="syncs after 1 %% of the flags changed")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release", "bin"))
    ap.add_argument("--older", action="store_true",
                    help="mail dated back from 2024-03-01, which the engine pulls as paced backfill, "
                         "instead of mail of the last 20 days")
    args = ap.parse_args()
    orvelctl = os.path.join(args.build, "orvelctl")
    if not os.access(orvelctl, os.X_OK):
        sys.exit(f"missing {orvelctl}: ./dev build release --target orvelctl")
    if not shutil.which("mbsync"):
        sys.exit("mbsync is not installed (Debian: isync)")

    work = tempfile.mkdtemp(prefix="orvel-imap-sync-")
    os.chmod(work, 0o755)
    dovecot = os.path.join(work, "dovecot")
    try:
        # Dovecot's processes keep what they inherit open: no pipe for them.
        subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "start", dovecot], check=True,
                       stdout=subprocess.DEVNULL)
        run([sys.executable, os.path.join(SERVERS, "mail_corpus.py"), os.path.join(dovecot, "mail", "alice"),
             "--messages", str(args.messages), "--seed", "7"] + ([] if args.older else ["--end", "now", "--days", "20"]))
        ports = dict(line.split() for line in open(os.path.join(dovecot, "ports")))
        port = ports["imaps"]
        ca = os.path.join(dovecot, "tls", "ca.pem")
        env = dict(os.environ, SSL_CERT_FILE=ca)
        password = os.path.join(work, "password")
        with open(password, "w") as f:
            f.write("secret\n")
        os.chmod(password, 0o600)
        # Dovecot indexes the folders on their first reading; neither side pays for it.
        for folder in ("INBOX", "Archive", "Sent", "Work", "Lists"):
            run([sys.executable, os.path.join(SERVERS, "imap_put.py"), "status", dovecot, "alice", folder])

        def fresh_profile(n):
            profile = os.path.join(work, f"profile{n}")
            os.makedirs(profile, mode=0o700)  # private credential files want an owner-only folder
            run([orvelctl, "--profile", profile, "credentials", "file"], env=env)
            with open(password) as pw:
                run([orvelctl, "--profile", profile, "account", "add", "imap", "--name", "work", "--host",
                     "localhost", "--port", port, "--tls", "implicit", "--user", "alice", "--read-only"],
                    env=env, stdin=pw)
            return profile

        def mbsync_config(n):
            maildir = os.path.join(work, f"Maildir{n}")
            os.makedirs(maildir)
            config = os.path.join(work, f"mbsyncrc{n}")
            with open(config, "w") as f:
                f.write(f"""IMAPAccount dovecot
Host localhost
Port {port}
User alice
PassCmd "cat {password}"
SSLType IMAPS
CertificateFile {ca}

IMAPStore remote
Account dovecot

MaildirStore local
Path {maildir}/
Inbox {maildir}/INBOX
SubFolders Verbatim

Channel all
Far :remote:
Near :local:
Patterns *
Create Near
Sync Pull
SyncState *
""")
            return config, maildir

        ours_first, theirs_first, ours_rss, theirs_rss = [], [], [], []
        last_profile = last_config = last_maildir = None
        for n in range(args.runs):
            profile = fresh_profile(n)
            s, rss = timed([orvelctl, "--profile", profile, "sync", "work", "--once"], env)
            ours_first.append(s)
            ours_rss.append(rss)
            config, maildir = mbsync_config(n)
            s, rss = timed(["mbsync", "-c", config, "-q", "-a"], env)
            theirs_first.append(s)
            theirs_rss.append(rss)
            last_profile, last_config, last_maildir = profile, config, maildir

        ours_idle, theirs_idle = [], []
        for _ in range(args.idle_runs):
            s, _ = timed([orvelctl, "--profile", last_profile, "sync", "work", "--once"], env)
            ours_idle.append(s)
            s, _ = timed(["mbsync", "-c", last_config, "-q", "-a"], env)
            theirs_idle.append(s)

        ours_flags, theirs_flags = [], []
        for n in range(args.flag_runs):
            for folder in ("INBOX", "Archive", "Sent", "Work", "Lists"):
                run([sys.executable, os.path.join(SERVERS, "imap_put.py"), "toggle_share", dovecot, "alice",
                     folder, "100", str(n % 100), "\\Seen"])
            s, _ = timed([orvelctl, "--profile", last_profile, "sync", "work", "--once"], env)
            ours_flags.append(s)
            s, _ = timed(["mbsync", "-c", last_config, "-q", "-a"], env)
            theirs_flags.append(s)

        stats = run([orvelctl, "--profile", last_profile, "stats"], env=env).stdout.strip()
        files, size = maildir_size(last_maildir)
        print(f"corpus: {args.messages} messages in 5 folders on Dovecot (loopback, TLS)")
        print(f"ours fetched: {stats}")
        print(f"mbsync fetched: {files} files, {size / 1e6:.1f} MB (every message whole)")
        print(f"{'':28}{'median s':>10}{'fastest s':>11}{'ratio':>8}")
        for name, ours, theirs in (("first sync", ours_first, theirs_first),
                                   ("nothing changed", ours_idle, theirs_idle),
                                   ("1 % flags changed", ours_flags, theirs_flags)):
            if not ours:
                continue
            om, of = summary(ours)
            tm, tf = summary(theirs)
            print(f"{name + ', orvelctl':28}{om:>10.3f}{of:>11.3f}{om / tm:>8.2f}")
            print(f"{name + ', mbsync':28}{tm:>10.3f}{tf:>11.3f}")
        print(f"peak RSS of a first sync: orvelctl {max(ours_rss):.0f} MB, mbsync {max(theirs_rss):.0f} MB")
    finally:
        subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "stop", dovecot])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
