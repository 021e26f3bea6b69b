#!/usr/bin/env python3
"""A real IMAP account from the command line, end to end: the program as a
person runs it (fresh processes, the password on standard input) against a
real Dovecot on loopback that trusts a test certificate authority through
SSL_CERT_FILE, with its credentials in a real gnome-keyring on a session bus
of the test's own. Changes behind the program's back go through imaplib.

    dbus-run-session -- tests/e2e/imap_account_test.py ORVELCTL
"""
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "servers")
sys.path.insert(0, SERVERS)
from cut_proxy import listen, serve_each  # noqa: E402

ORVELCTL = None


def dovecot(folder, **env):
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "start", folder], check=True,
                   env=dict(os.environ, **env), stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "ports")) as ports:
        return dict(line.split() for line in ports)


def stop(folder):
    subprocess.run(["bash", os.path.join(SERVERS, "dovecot.sh"), "stop", folder], stdout=subprocess.DEVNULL)


def keyring_items():
    """The object paths of the items in the login keyring."""
    p = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
                        "string:org.freedesktop.Secret.Collection", "string:Items"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
    return [w.strip('"') for line in p.stdout.splitlines() for w in line.split() if w.startswith('"/org/')]


def start_keyring(home):
    for sub in ("data", "run"):
        os.makedirs(os.path.join(home, sub), mode=0o700, exist_ok=True)
    os.environ.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=os.path.join(home, "run"))
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"],
                   input=b"e2e-keyring", stdout=subprocess.DEVNULL, check=True)
    # Asked before the daemon holds its name, the bus would start another keyring.
    for _ in range(600):
        p = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            "string:org.freedesktop.secrets"], stdout=subprocess.PIPE, text=True)
        if "boolean true" in p.stdout:
            break
        time.sleep(0.05)
    else:
        raise RuntimeError("the keyring never took its name on the bus")
    # Its login keyring is in place a moment after the name, and is the
    # default collection, which the program asks for, a moment after that.
    for _ in range(400):
        p = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                            "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties.Get",
                            "string:org.freedesktop.Secret.Collection", "string:Items"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if p.returncode == 0:
            return
        time.sleep(0.05)
    raise RuntimeError("the keyring never came up")


class Flooding:
    """A TLS server of the test's own (the test server's certificate) that
    floods its first reply: with `greeting` a greeting line longer than any
    reply a client takes, else a
    plain greeting and then more than a megabyte of untagged lines before the
    answer to CAPABILITY."""

    def __init__(self, dovecot, greeting):
        self.greeting = greeting
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(os.path.join(dovecot, "tls", "server.pem"), os.path.join(dovecot, "tls", "server.key"))
        self.listener = listen(4)
        serve_each(self.listener, self.serve)

    @property
    def port(self):
        return self.listener.getsockname()[1]

    def serve(self, conn):
        try:
            client = self.tls.wrap_socket(conn, server_side=True)
            client.settimeout(20)
            if self.greeting:
                client.sendall(b"* OK " + b"x" * (10 << 20) + b"\r\n")
            else:
                client.sendall(b"* OK ready\r\n")
                line = client.makefile("rb").readline()
                tag = line.split(b" ", 1)[0]
                flood = (b"* OK " + b"y" * 1000 + b"\r\n") * 2000
                client.sendall(flood + b"* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + b" OK done\r\n")
        except (OSError, ssl.SSLError):
            pass
        conn.close()

    def close(self):
        self.listener.close()


class Orvel:
    def __init__(self, profile, ca):
        self.profile = profile
        self.env = dict(os.environ, SSL_CERT_FILE=ca)

    def run(self, *words, password=None, check=False):
        p = subprocess.run([ORVELCTL, "--profile", self.profile, *words], env=self.env,
                           input=None if password is None else password + "\n",
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        if check and p.returncode != 0:
            raise AssertionError(f"{words} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
        return p


def imap_args(name, port, tls="implicit", host="localhost", user="alice"):
    return ["--name", name, "--host", host, "--port", str(port), "--tls", tls, "--user", user, "--read-only"]


class ImapAccount(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="orvel-e2e-")
        os.chmod(cls.scratch, 0o755)
        start_keyring(os.path.join(cls.scratch, "home"))
        cls.dovecot = os.path.join(cls.scratch, "dovecot")
        cls.ports = dovecot(cls.dovecot)
        subprocess.run([sys.executable, os.path.join(SERVERS, "mail_corpus.py"),
                        os.path.join(cls.dovecot, "mail", "alice"), "--messages", "400", "--seed", "7"],
                       check=True, stdout=subprocess.DEVNULL)
        cls.ca = os.path.join(cls.dovecot, "tls", "ca.pem")

    @classmethod
    def tearDownClass(cls):
        stop(cls.dovecot)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def profile(self, name):
        path = os.path.join(self.scratch, name)
        os.makedirs(path, mode=0o700)
        return Orvel(path, self.ca)

    def test_a_failed_connection_says_why_and_stores_nothing(self):
        other = os.path.join(self.scratch, "other-name")
        plain = os.path.join(self.scratch, "plain-only")
        other_ports = dovecot(other, DOVECOT_CERT_NAME="other.example")
        plain_ports = dovecot(plain, DOVECOT_SSL="no")
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)  # accepts connections and never says a word
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        closed.close()
        flooded_greeting = Flooding(self.dovecot, True)
        flooded_capabilities = Flooding(self.dovecot, False)
        too_large = ("orvelctl: The mail server's reply was too large. "
                     "(reason=responseLimit, domain=client, at=IMAP sign-in: reply)")
        try:
            cases = [
                ("wrong password", self.ports["imaps"], "implicit", "not-the-password",
                 "orvelctl: Sign-in is required; check your credentials or authorise the account again."),
                ("nobody listens", closed_port, "implicit", "secret", "orvelctl: The mail server cannot be reached."),
                ("never answers", silent.getsockname()[1], "implicit", "secret",
                 "orvelctl: The mail provider is temporarily unavailable. (reason=noAnswer, domain=client)"),
                ("certificate for another name", other_ports["imaps"], "implicit", "secret",
                 "orvelctl: A verified TLS connection could not be established."),
                ("no STARTTLS offered", plain_ports["imap"], "starttls", "secret",
                 "orvelctl: A verified TLS connection could not be established."),
                ("floods its greeting", flooded_greeting.port, "implicit", "secret", too_large),
                ("floods its first answer", flooded_capabilities.port, "implicit", "secret", too_large),
            ]
            o = self.profile("failures")
            before = keyring_items()
            for name, port, tls, password, said in cases:
                for verb in ("test", "add"):
                    with self.subTest(case=name, verb=verb):
                        p = o.run("account", verb, "imap", *imap_args("work", port, tls), password=password)
                        self.assertNotEqual(p.returncode, 0)
                        # The engine's fault first, then what it means.
                        lines = p.stderr.splitlines()
                        self.assertEqual(len(lines), 2, p.stderr)
                        self.assertTrue(lines[0].startswith("error="), p.stderr)
                        self.assertEqual(lines[1], said)
                        self.assertNotIn(password, p.stdout + p.stderr)
            self.assertEqual(o.run("account", "list", check=True).stdout.strip(), "")
            self.assertEqual(keyring_items(), before)
        finally:
            silent.close()
            flooded_greeting.close()
            flooded_capabilities.close()
            stop(other)
            stop(plain)

    def test_the_password_is_never_shown_or_stored_in_the_profile(self):
        o = self.profile("secret-check")
        password = "hunter2"  # bob's
        seen = []
        done = threading.Event()

        def watch_processes():
            while not done.is_set():
                seen.append(subprocess.run(["ps", "-eo", "args"], stdout=subprocess.PIPE, text=True).stdout)
                time.sleep(0.01)

        watcher = threading.Thread(target=watch_processes)
        watcher.start()
        try:
            before = len(keyring_items())
            p = o.run("account", "add", "imap", *imap_args("bobs", self.ports["imaps"], user="bob"),
                      password=password, check=True)
            self.assertEqual(p.stdout.strip(), "added bobs read_only=true secret=keychain")
            self.assertEqual(len(keyring_items()), before + 1)
            wrong = o.run("account", "test", "imap", *imap_args("x", self.ports["imaps"], user="bob"),
                          password=password + "x")
        finally:
            done.set()
            watcher.join()
        # Only the program's own processes: the test servers of other tests
        # running beside this one may carry bob's password on their lines.
        ours = [line for listing in seen for line in listing.splitlines() if "orvelctl" in line]
        self.assertTrue(ours)
        self.assertFalse(any(password in line for line in ours))
        for out in (p.stdout, p.stderr, wrong.stdout, wrong.stderr):
            self.assertNotIn(password, out)
        for folder, _, files in os.walk(o.profile):
            for f in files:
                with open(os.path.join(folder, f), "rb") as data:
                    self.assertNotIn(password.encode(), data.read(), f)
        self.assertEqual(o.run("account", "remove", "bobs", "--confirm", check=True).stdout.strip(), "removed bobs")
        self.assertEqual(len(keyring_items()), before)

    def test_add_says_where_the_password_went(self):
        before = keyring_items()
        # A profile switched to files still keeps the password in a running keyring.
        kept = self.profile("files-with-keyring")
        kept.run("credentials", "file", check=True)
        p = kept.run("account", "add", "imap", *imap_args("work", self.ports["imaps"]), password="secret", check=True)
        self.assertEqual(p.stdout, "added work read_only=true secret=keychain\n")
        self.assertEqual(os.listdir(os.path.join(kept.profile, "credential-files")), [])
        self.assertEqual(len(keyring_items()), len(before) + 1)
        kept.run("account", "remove", "work", "--confirm", check=True)
        # With no Secret Service the owner-only files hold it, and the account reads it back.
        alone = self.profile("files-alone")
        alone.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/orvel-no-bus"
        alone.run("credentials", "file", check=True)
        p = alone.run("account", "add", "imap", *imap_args("work", self.ports["imaps"]), password="secret", check=True)
        self.assertEqual(p.stdout, "added work read_only=true secret=file\n")
        files = os.listdir(os.path.join(alone.profile, "credential-files"))
        self.assertEqual(len(files), 1)
        self.assertEqual(os.stat(os.path.join(alone.profile, "credential-files", files[0])).st_mode & 0o777, 0o600)
        self.assertEqual(keyring_items(), before)
        alone.run("sync", "work", "--once", check=True)
        self.assertTrue(alone.run("stats", check=True).stdout.startswith("accounts=1,"))

    def test_provider_facts_walk_the_server_and_never_show_the_password(self):
        o = self.profile("facts")
        o.run("account", "add", "imap", *imap_args("work", self.ports["imaps"]), password="secret", check=True)
        p = o.run("provider-facts", "work", check=True)
        facts = [line.split(": ", 1) for line in p.stdout.splitlines()]
        self.assertTrue(all(len(f) == 2 for f in facts), p.stdout)
        keys = [k for k, _ in facts]
        got = dict(facts)
        self.assertEqual(keys[:4], ["imap.host", "imap.port", "imap.tls", "imap.auth"])
        self.assertEqual([got[k] for k in keys[:4]], ["localhost", str(self.ports["imaps"]), "implicit", "login"])
        self.assertTrue(got["imap.greeting"].startswith("* OK"), p.stdout)
        self.assertTrue(got["imap.login"].startswith("OK"), p.stdout)
        self.assertTrue(got["refusal.imap.wrong_password"].startswith("NO"), p.stdout)
        # The account has no outgoing server; the facts the engine adds come last.
        self.assertEqual(got["refusal.smtp.wrong_password"], "not tried (no SMTP settings)")
        self.assertEqual(facts[-2:], [["sent.server_files", "unknown (no SMTP settings)"],
                                      ["token.endpoint", "not applicable (password account)"]])
        self.assertNotIn("secret", p.stdout + p.stderr)
        self.assertNotIn("alice@", p.stdout)
        o.run("account", "remove", "work", "--confirm", check=True)

    def test_provider_facts_ask_the_outgoing_server_too(self):
        mail = os.path.join(self.scratch, "postfix")
        subprocess.run(["bash", os.path.join(SERVERS, "postfix.sh"), "start", mail], check=True,
                       stdout=subprocess.DEVNULL)
        try:
            with open(os.path.join(mail, "ports")) as ports:
                smtp = dict(line.split() for line in ports)["submissions"]
            with open(os.path.join(mail, "dovecot", "ports")) as ports:
                imaps = dict(line.split() for line in ports)["imaps"]
            o = Orvel(self.profile("facts-smtp").profile, os.path.join(mail, "dovecot", "tls", "ca.pem"))
            o.run("account", "add", "imap", *imap_args("work", imaps), "--smtp", f"localhost:{smtp}", password="secret",
                  check=True)
            p = o.run("provider-facts", "work", check=True)
            got = dict(line.split(": ", 1) for line in p.stdout.splitlines())
            self.assertEqual([got.get(k) for k in ("smtp.host", "smtp.port", "smtp.tls")],
                             ["localhost", smtp, "implicit"], p.stdout)
            # Its sign-in is the IMAP password's, refused once on purpose.
            self.assertTrue(got["refusal.smtp.wrong_password"].startswith("535"), p.stdout)
            self.assertEqual(got["sent.server_files"], "unknown (not observed on a sent message yet)")
            self.assertNotIn("secret", p.stdout + p.stderr)
            o.run("account", "remove", "work", "--confirm", check=True)
        finally:
            subprocess.run(["bash", os.path.join(SERVERS, "postfix.sh"), "stop", mail], stdout=subprocess.DEVNULL)

    def test_while_watch_holds_the_profile_a_second_writer_is_refused_and_reads_answer(self):
        o = self.profile("busy")
        o.run("account", "add", "imap", *imap_args("work", self.ports["imaps"]), password="secret", check=True)
        watch = subprocess.Popen([ORVELCTL, "--profile", o.profile, "watch", "--events", "projection,account",
                                  "--duration-ms", "20000"], env=o.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(watch.stdout.readline().startswith("watch ready "))
            busy = ("orvelctl: Tovra (or another orvelctl) has this profile open. Quit Tovra (Ctrl+Q), "
                    "then run this again. Nothing was done.")
            for words, password in ((("account", "add", "imap", *imap_args("more", self.ports["imaps"])), "secret"),
                                    (("account", "remove", "work", "--confirm"), None)):
                with self.subTest(words=words[:2]):
                    p = o.run(*words, password=password)
                    self.assertEqual(p.returncode, 75)
                    self.assertEqual(p.stderr.strip(), busy)
            self.assertEqual(o.run("account", "list", check=True).stdout.split()[0], "work")
            self.assertTrue(o.run("stats", check=True).stdout.startswith("accounts=1,"))
        finally:
            watch.terminate()
            watch.communicate()
        o.run("account", "remove", "work", "--confirm", check=True)


if __name__ == "__main__":
    ORVELCTL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
