#!/usr/bin/env python3
"""Peak memory of a first IMAP sync, one whole process at a time.

Starts a Dovecot on loopback (tests/servers/dovecot.sh) and pulls, each into
a fresh profile with `orvelctl sync work --once`:
  - an account with nothing in it (the baseline);
  - an account whose INBOX holds one message with a 25 MB attachment;
  - an account with one folder of N small messages (default 20,000).
Prints the peak resident set size of each process (as /usr/bin/time reports it)
and its wall time.

    ./dev build release --target orvelctl
    bench/peers/imap_memory.py [--messages N] [--build DIR]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from email.message import EmailMessage

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVERS = os.path.join(ROOT, "tests", "servers")
sys.path.insert(0, SERVERS)
import imap_put  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from imap_account import measured  # noqa: E402


def run(cmd, env=None, stdin=None):
    p = subprocess.run(cmd, env=env, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        sys.exit(f"failed ({p.returncode}): {' '.join(cmd)}\n{p.stdout}\n{p.stderr}")
    return p


def bulk_folder(maildir, name, count):
    """Writes COUNT small messages straight into a Maildir++ folder."""
    folder = os.path.join(maildir, "." + name)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    owner = os.stat(os.path.dirname(maildir))
    for n in range(count):
        path = os.path.join(folder, "cur", f"{1700000000 + n}.M{n}P1.bench:2,S")
        with open(path, "w") as f:
            f.write(f"From: Bob <bob@example.com>\r\nTo: alice@example.org\r\nSubject: bulk {n}\r\n"
                    f"Message-ID: <bulk{n}@example.com>\r\nDate: Fri, 01 Mar 2024 10:00:00 +0000\r\n\r\n"
                    f"message {n}\r\n")
    for d, dirs, files in os.walk(maildir):
        for entry in [d] + [os.path.join(d, f) for f in files]:
            os.chown(entry, owner.st_uid, owner.st_gid)


def attach(dovecot):
    """Appends to INBOX one message with a 25 MB attachment."""
    message = EmailMessage()
    message["From"] = "Bob <bob@example.com>"
    message["To"] = "alice@example.org"
    message["Subject"] = "the plans"
    message["Message-ID"] = "<plans@example.com>"
    message.set_content("The plans are attached.")
    message.add_attachment(os.urandom(25 * 1024 * 1024), maintype="application", subtype="octet-stream",
                           filename="plans.bin")
    imap = imap_put.connect(dovecot, "alice")
    typ, data = imap.append("INBOX", None, None, message.as_bytes())
    imap.logout()
    if typ != "OK":
        sys.exit(f"append refused: {data}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=20000)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release", "bin"))
    args = ap.parse_args()
    orvelctl = os.path.join(args.build, "orvelctl")
    if not os.access(orvelctl, os.X_OK):
        sys.exit(f"missing {orvelctl}: ./dev build release --target orvelctl")

    work = tempfile.mkdtemp(prefix="orvel-imap-memory-")
    os.chmod(work, 0o755)
    servers = []
    try:
        def server(name):
            folder = os.path.join(work, name)
            # Dovecot's processes keep what they inherit open: no pipe for them.
            subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "start", folder], check=True,
                           stdout=subprocess.DEVNULL)
            servers.append(folder)
            return folder

        empty = server("empty")
        big = server("attachment")
        attach(big)
        bulk = server("bulk")
        bulk_folder(os.path.join(bulk, "mail", "alice"), "Bulk", args.messages)
        # Dovecot indexes a folder on its first reading; the sync does not pay for it.
        run([sys.executable, os.path.join(SERVERS, "imap_put.py"), "status", bulk, "alice", "Bulk"])

        print(f"{'first sync':36}{'peak RSS MB':>12}{'wall s':>9}  result")
        for n, (label, folder) in enumerate((("empty account", empty), ("one 25 MB attachment", big),
                                             (f"one folder of {args.messages} messages", bulk))):
            env = dict(os.environ, SSL_CERT_FILE=os.path.join(folder, "tls", "ca.pem"))
            profile = os.path.join(work, f"profile{n}")
            os.makedirs(profile, mode=0o700)
            run([orvelctl, "--profile", profile, "credentials", "file"], env=env)
            run([orvelctl, "--profile", profile, "account", "add", "imap", "--name", "work", "--host", "localhost",
                 "--port", imap_put.ports_of(folder)["imaps"], "--tls", "implicit", "--user", "alice",
                 "--read-only"], env=env, stdin="secret\n")
            elapsed, peak, out = measured([orvelctl, "--profile", profile, "sync", "work", "--once"], env)
            print(f"{label:36}{peak:>12.1f}{elapsed:>9.2f}  {out}")
    finally:
        for folder in servers:
            subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "stop", folder], stdout=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
