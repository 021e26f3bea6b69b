#!/usr/bin/env python3
"""What a first sync of an IMAP account stores, row for row: `orvelctl sync
work --once` into a fresh profile against a real Dovecot on loopback holding
a fixed mailbox of recent mail, every table of the profile dumped
(tests/e2e/profile_dump.py: instants, days and UIDVALIDITY numbers set
aside) and compared with the dump kept in testdata/imap_sync_dump.txt. A
change to how pages are taken in that alters any stored row fails here.

    tests/e2e/imap_sync_dump_test.py ORVELCTL [--write]

With --write the kept dump is written anew from this run.
"""
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "servers")
KEPT = os.path.join(HERE, "..", "..", "testdata", "imap_sync_dump.txt")
sys.path.insert(0, SERVERS)
sys.path.insert(0, HERE)
import imap_put  # noqa: E402
import profile_dump  # noqa: E402

MESSAGES = 400


def main():
    orvelctl = sys.argv[1]
    write = "--write" in sys.argv[2:]
    scratch = tempfile.mkdtemp(prefix="orvel-e2e-dump-")
    os.chmod(scratch, 0o755)
    dovecot = os.path.join(scratch, "dovecot")
    subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "start", dovecot], check=True,
                   stdout=subprocess.DEVNULL)
    try:
        ports = imap_put.ports_of(dovecot)
        subprocess.run([sys.executable, os.path.join(SERVERS, "mail_corpus.py"),
                        os.path.join(dovecot, "mail", "alice"), "--messages", str(MESSAGES), "--seed", "7",
                        "--end", "now", "--days", "20"], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(dovecot, "tls", "ca.pem"))
        profile = os.path.join(scratch, "profile")
        os.makedirs(profile, mode=0o700)

        def orvel(*words, stdin=None):
            p = subprocess.run([orvelctl, "--profile", profile, *words], env=env, input=stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
            if p.returncode != 0:
                sys.exit(f"{words} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
            return p.stdout

        orvel("credentials", "file")
        orvel("account", "add", "imap", "--name", "work", "--host", "localhost", "--port", str(ports["imaps"]),
              "--tls", "implicit", "--user", "alice", "--read-only", stdin="secret\n")
        out = orvel("sync", "work", "--once")
        if "complete=true" not in out:
            sys.exit(f"the first sync did not complete: {out}")

        imap = imap_put.connect(dovecot, "alice")
        validities = []
        typ, listed = imap.list()
        for line in listed:
            found = re.match(rb'\((?P<attrs>[^)]*)\) "[^"]*" (?P<name>.*)$', line)
            if b"\\Noselect" in found.group("attrs"):
                continue
            folder = found.group("name").decode().strip('"')
            typ, _ = imap.select(imap_put.quoted(folder), readonly=True)
            assert typ == "OK", folder
            validities.append((folder, int(imap.response("UIDVALIDITY")[1][0])))
        imap.logout()
        lines = profile_dump.dump(os.path.join(profile, "orvel.sqlite"), profile_dump.uidvalidity_names(validities))
    finally:
        subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "stop", dovecot], stdout=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)

    text = "\n".join(lines) + "\n"
    if write:
        with open(KEPT, "w") as f:
            f.write(text)
        print(f"wrote {len(lines)} rows to {KEPT}")
        return
    with open(KEPT) as f:
        kept = f.read()
    if kept != text:
        diff = list(difflib.unified_diff(kept.splitlines(), text.splitlines(), "kept", "now", lineterm="", n=0))
        print("\n".join(diff[:200]))
        sys.exit(f"the stored rows differ from the kept dump ({len(diff)} diff lines)")
    print(f"{len(lines)} rows as kept")


if __name__ == "__main__":
    main()
