#!/usr/bin/env python3
"""Sync of a real IMAP account beside mbsync, on the same Dovecot, in one run.

Starts a Dovecot on loopback (tests/servers/dovecot.sh, its own certificate
authority trusted through SSL_CERT_FILE) holding a fixed mailbox of N
messages in five folders (tests/servers/mail_corpus.py, default 20,000, of the
last 20 days; with --older dated back from 2024, which the engine pulls as
paced backfill), and times whole processes, interleaved run by run:
  - a first sync: `orvelctl sync work --once` into a fresh profile, beside
    `mbsync` pulling every folder into a fresh Maildir, once with both on a
    disk-backed folder and once with both on tmpfs;
  - a sync with nothing changed: each of them again on what it just made
    (on the disk-backed folder);
  - a sync after 1 % of the messages changed their \\Seen flag (through
    imaplib, between two syncs; both sides see the same change).
The two do different work on a first sync: ours fetches every message's
flags, size, structure and header (bodies come later, when they are read),
mbsync every message whole, written as one file each. What each fetched is
printed beside the times: the bytes the server sent (its own count at the
end of each session), the headers and bodies it served, and the files and
bytes each wrote. Each tool runs under /usr/bin/time, which gives the peak
resident memory of the tool's own process and, beside the wall time of a first
sync, its CPU time (user + system).

    ./dev build release --target orvelctl
    bench/peers/imap_sync.py [--messages N] [--runs N] [--idle-runs N] [--flag-runs N]
                             [--disk DIR] [--tmpfs DIR]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from imap_account import PASSWORD, ROOT, SERVERS, Dovecot, ServerLog, add_account, measured, measured_cpu, run  # noqa: E402

FOLDERS = ("INBOX", "Archive", "Sent", "Work", "Lists")


def tree_size(path, only=None):
    """Files and bytes under PATH (only in folders named in ONLY, if given)."""
    files = size = 0
    for d, _, names in os.walk(path):
        if only and os.path.basename(d) not in only:
            continue
        for n in names:
            files += 1
            size += os.path.getsize(os.path.join(d, n))
    return files, size


def filesystem(path):
    # Where mounts lie on one another, findmnt lists each; the last is on top.
    return run(["findmnt", "-n", "-o", "FSTYPE", "--target", path]).stdout.split()[-1]


def summary(times):
    return statistics.median(times), min(times)


def mbsync_config(folder, n, dovecot, password):
    maildir = os.path.join(folder, f"Maildir{n}")
    os.makedirs(maildir)
    config = os.path.join(folder, f"mbsyncrc{n}")
    with open(config, "w") as f:
        f.write(f"""IMAPAccount dovecot
Host localhost
Port {dovecot.port}
User alice
PassCmd "cat {password}"
SSLType IMAPS
CertificateFile {dovecot.ca}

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


def mb(n):
    return f"{n / 1e6:.1f} MB"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=20000)
    ap.add_argument("--runs", type=int, default=3, help="first syncs of each, on each kind of folder")
    ap.add_argument("--idle-runs", type=int, default=10, help="syncs with nothing changed")
    ap.add_argument("--flag-runs", type=int, default=5, help="syncs after 1 %% of the flags changed")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release", "bin"))
    ap.add_argument("--disk", default="/var/tmp", help="a disk-backed folder to sync into")
    ap.add_argument("--tmpfs", default="/dev/shm", help="a tmpfs folder to sync into")
    ap.add_argument("--older", action="store_true",
                    help="mail dated back from 2024-03-01, which the engine pulls as paced backfill, "
                         "instead of mail of the last 20 days")
    args = ap.parse_args()
    orvelctl = os.path.join(args.build, "orvelctl")
    if not os.access(orvelctl, os.X_OK):
        sys.exit(f"missing {orvelctl}: ./dev build release --target orvelctl")
    for tool in ("mbsync", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (Debian: isync, time; ./dev setup peers)")

    work = tempfile.mkdtemp(prefix="orvel-imap-sync-")
    os.chmod(work, 0o755)
    places = {"disk": tempfile.mkdtemp(prefix="orvel-imap-sync-", dir=args.disk),
              "tmpfs": tempfile.mkdtemp(prefix="orvel-imap-sync-", dir=args.tmpfs)}
    dovecot = None
    try:
        dovecot = Dovecot(os.path.join(work, "dovecot"))
        run([sys.executable, os.path.join(SERVERS, "mail_corpus.py"), dovecot.mail,
             "--messages", str(args.messages), "--seed", "7"] + ([] if args.older else ["--end", "now", "--days", "20"]))
        env = dovecot.env
        password = os.path.join(work, "password")
        with open(password, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(password, 0o600)
        # Dovecot indexes the folders on their first reading; neither side pays for it.
        for folder in FOLDERS:
            dovecot.status(folder)
        log = ServerLog(os.path.join(dovecot.folder, "dovecot.log"))

        first = {}  # place -> tool -> [(seconds, peak MB, CPU seconds)]
        fetched = {}  # place -> tool -> what the server served and what was written
        last = {}
        n = 0
        for place, folder in places.items():
            first[place] = {"orvelctl": [], "mbsync": []}
            for _ in range(args.runs):
                profile = os.path.join(folder, f"profile{n}")
                add_account(orvelctl, profile, dovecot)
                log.since()
                s, peak, cpu, _ = measured_cpu([orvelctl, "--profile", profile, "sync", "work", "--once"], env)
                first[place]["orvelctl"].append((s, peak, cpu))
                ours_served = log.since()
                config, maildir = mbsync_config(folder, n, dovecot, password)
                s, peak, cpu, _ = measured_cpu(["mbsync", "-c", config, "-q", "-a"], env)
                first[place]["mbsync"].append((s, peak, cpu))
                theirs_served = log.since()
                n += 1
                fetched[place] = {"orvelctl": (ours_served, tree_size(profile)),
                                  "mbsync": (theirs_served, tree_size(maildir, ("cur", "new")))}
                if place == "disk":
                    last = {"profile": profile, "config": config, "maildir": maildir}
                else:
                    shutil.rmtree(profile)
                    shutil.rmtree(maildir)

        ours_idle, theirs_idle = [], []
        for _ in range(args.idle_runs):
            ours_idle.append(measured([orvelctl, "--profile", last["profile"], "sync", "work", "--once"], env)[0])
            theirs_idle.append(measured(["mbsync", "-c", last["config"], "-q", "-a"], env)[0])

        ours_flags, theirs_flags = [], []
        for k in range(args.flag_runs):
            for folder in FOLDERS:
                run([sys.executable, os.path.join(SERVERS, "imap_put.py"), "toggle_share", dovecot.folder, "alice",
                     folder, "100", str(k % 100), "\\Seen"])
            ours_flags.append(measured([orvelctl, "--profile", last["profile"], "sync", "work", "--once"], env)[0])
            theirs_flags.append(measured(["mbsync", "-c", last["config"], "-q", "-a"], env)[0])

        stats = run([orvelctl, "--profile", last["profile"], "stats"], env=env).stdout.strip()
        print(f"corpus: {args.messages} messages in 5 folders on Dovecot (loopback, TLS)")
        print(f"ours holds: {stats}")
        for place, folder in places.items():
            print(f"what a first sync fetched and wrote, {place} ({filesystem(folder)}, {folder}):")
            for tool, (served, (files, size)) in fetched[place].items():
                print(f"  {tool:<9} server sent {mb(served['out'])}: {served['hdr_count']} headers "
                      f"({mb(served['hdr_bytes'])}), {served['body_count']} bodies ({mb(served['body_bytes'])}); "
                      f"wrote {files} files, {mb(size)}")
        print(f"{'':34}{'median s':>10}{'fastest s':>11}{'ratio':>8}{'peak MB':>9}{'CPU s':>8}")
        rows = []
        for place in places:
            ours, theirs = first[place]["orvelctl"], first[place]["mbsync"]
            rows.append((f"first sync, {place}", [s for s, _, _ in ours], [s for s, _, _ in theirs],
                         max(p for _, p, _ in ours), max(p for _, p, _ in theirs),
                         statistics.median(c for _, _, c in ours), statistics.median(c for _, _, c in theirs)))
        rows.append(("nothing changed, disk", ours_idle, theirs_idle, None, None, None, None))
        rows.append(("1 % flags changed, disk", ours_flags, theirs_flags, None, None, None, None))
        for name, ours, theirs, ours_peak, theirs_peak, ours_cpu, theirs_cpu in rows:
            if not ours:
                continue
            om, of = summary(ours)
            tm, tf = summary(theirs)
            peak = lambda p: f"{p:>9.1f}" if p is not None else ""  # noqa: E731
            cpu = lambda c: f"{c:>8.2f}" if c is not None else ""  # noqa: E731
            print(f"{name + ', orvelctl':34}{om:>10.3f}{of:>11.3f}{om / tm:>8.2f}{peak(ours_peak)}{cpu(ours_cpu)}")
            print(f"{name + ', mbsync':34}{tm:>10.3f}{tf:>11.3f}{'':>8}{peak(theirs_peak)}{cpu(theirs_cpu)}")
        print("peak MB: the most resident memory of the tool's own process in those runs (/usr/bin/time); "
              "CPU s: the median user + system seconds of a first sync (/usr/bin/time)")
    finally:
        if dovecot:
            dovecot.stop()
        shutil.rmtree(work, ignore_errors=True)
        for folder in places.values():
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
