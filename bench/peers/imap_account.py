"""A loopback Dovecot of the tests' script and orvelctl profiles with an IMAP
account on it, for the benchmarks beside the peers."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVERS = os.path.join(ROOT, "tests", "servers")
PASSWORD = "secret"


def run(cmd, env=None, stdin=None, input=None, check=True):
    p = subprocess.run(cmd, env=env, stdin=stdin, input=input, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    if check and p.returncode != 0:
        sys.exit(f"failed ({p.returncode}): {' '.join(cmd)}\n{p.stdout}\n{p.stderr}")
    return p


class Dovecot:
    """A Dovecot in DIR (tests/servers/dovecot.sh), its own certificate
    authority trusted through SSL_CERT_FILE in `env`; alice's Maildir is `mail`."""

    def __init__(self, folder):
        self.folder = folder
        # Dovecot's processes keep what they inherit open: no pipe for them.
        subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "start", folder], check=True,
                       stdout=subprocess.DEVNULL)
        ports = dict(line.split() for line in open(os.path.join(folder, "ports")))
        self.port = ports["imaps"]
        self.ca = os.path.join(folder, "tls", "ca.pem")
        self.env = dict(os.environ, SSL_CERT_FILE=self.ca)
        self.mail = os.path.join(folder, "mail", "alice")

    def stop(self):
        subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "stop", self.folder])

    def fill_inbox(self, maildir):
        """Alice's INBOX gets a copy of the files of MAILDIR/cur, owned as the
        server's mail processes want."""
        cur = os.path.join(self.mail, "cur")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.mail, sub), exist_ok=True)
        for name in os.listdir(os.path.join(maildir, "cur")):
            shutil.copy2(os.path.join(maildir, "cur", name), os.path.join(cur, name))
        owner = os.stat(os.path.dirname(self.mail))
        if os.geteuid() == 0:
            for d, _, files in os.walk(self.mail):
                os.chown(d, owner.st_uid, owner.st_gid)
                for f in files:
                    os.chown(os.path.join(d, f), owner.st_uid, owner.st_gid)

    def status(self, folder):
        """Dovecot indexes a folder on its first reading; a benchmark has it
        done before it times anything."""
        run([sys.executable, os.path.join(SERVERS, "imap_put.py"), "status", self.folder, "alice", folder])


def add_account(orvelctl, profile, dovecot):
    """A fresh profile in PROFILE with the read-only IMAP account "work" for alice."""
    os.makedirs(profile, mode=0o700)  # private credential files want an owner-only folder
    run([orvelctl, "--profile", profile, "credentials", "file"], env=dovecot.env)
    run([orvelctl, "--profile", profile, "account", "add", "imap", "--name", "work", "--host", "localhost",
         "--port", dovecot.port, "--tls", "implicit", "--user", "alice", "--read-only"],
        env=dovecot.env, input=PASSWORD + "\n")


def sync_until_complete(orvelctl, profile, env, limit=1000):
    """`sync work --once` until its line says complete=true: the seconds in
    all, the runs and the messages added."""
    added = runs = 0
    t = time.perf_counter()
    while runs < limit:
        out = run([orvelctl, "--profile", profile, "sync", "work", "--once"], env=env).stdout
        runs += 1
        m = re.search(r"added=(\d+)", out)
        added += int(m.group(1)) if m else 0
        if "complete=true" in out:
            return time.perf_counter() - t, runs, added
    sys.exit(f"sync work --once not complete after {limit} runs: {out}")


def measured(cmd, env):
    """Runs the command under /usr/bin/time; gives its wall time, peak RSS in
    MB and output. A child forked from this script would start with this
    script's peak as its own (Linux keeps the peak across exec); one forked
    from `time` starts small."""
    elapsed, peak, _, out = measured_cpu(cmd, env)
    return elapsed, peak, out


def measured_cpu(cmd, env):
    """As `measured`, and the CPU seconds the command used (user + system,
    from /usr/bin/time) beside its wall time: wall time, peak RSS in MB, CPU
    seconds, output."""
    with tempfile.NamedTemporaryFile("r") as report:
        t = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", report.name, *cmd], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        elapsed = time.perf_counter() - t
        if p.returncode != 0:
            sys.exit(f"failed ({p.returncode}): {' '.join(cmd)}\n{p.stdout}\n{p.stderr}")
        peak, user, system = report.read().split()[-3:]
        return elapsed, int(peak) / 1024, float(user) + float(system), p.stdout.strip()


class ServerLog:
    """What the Dovecot served, from the line it logs as each session ends."""

    FIELDS = ("out", "hdr_count", "hdr_bytes", "body_count", "body_bytes")

    def __init__(self, path):
        self.path = path
        self.at = os.path.getsize(path)

    def since(self):
        """The sums of FIELDS over the sessions ended since the last call; waits
        until the log has stopped growing (a session's line follows its end)."""
        size = -1
        while size != os.path.getsize(self.path):
            size = os.path.getsize(self.path)
            time.sleep(0.3)
        with open(self.path) as f:
            f.seek(self.at)
            text = f.read()
        self.at = size
        sums = dict.fromkeys(self.FIELDS, 0)
        for line in text.splitlines():
            if "Disconnected" not in line:
                continue
            for k in self.FIELDS:
                m = re.search(rf"\b{k}=(\d+)", line)
                if m:
                    sums[k] += int(m.group(1))
        return sums
