#!/usr/bin/env python3
"""A Microsoft account from the command line, end to end, on a normal profile:
the program as a person runs it signs in at Microsoft's own addresses, which
in a network namespace of the test's own (tests/servers/dns.sh) a dnsmasq
points at loopback: the identity platform's stand-in
(tests/servers/ms_identity.py) on login.microsoftonline.com:443, a real
Dovecot taking the stand-in's tokens for XOAUTH2 on outlook.office365.com:993
and a real Postfix on smtp.office365.com:587 that signs senders in through
that Dovecot and, as Microsoft's server does, files the sender's copy in Sent. The servers' certificates come from the test authority,
trusted through SSL_CERT_FILE. The refresh token lives in a real
gnome-keyring on a session bus of the test's own.

    tests/servers/dns.sh dbus-run-session -- tests/e2e/microsoft_account_test.py ORVELCTL
"""
import email
import email.policy
import imaplib
import json
import os
import re
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from imap_account_test import keyring_items, start_keyring  # noqa: E402

SERVERS = os.path.join(HERE, "..", "servers")
ORVELCTL = None

LOGIN, IMAP, SMTP = "login.microsoftonline.com", "outlook.office365.com", "smtp.office365.com"
APP = "0123abcd-4567-89ef-abcd-0123456789ab"
ADDRESS = "alice@example.org"
HOLD_MS = 10_000
SUBJECT = "Grüße über Outlook"
BODY = "Hello Bob,\nsent with a Microsoft grant.\n"


def fields(line):
    return dict(w.split("=", 1) for w in line.split() if "=" in w)


def wait_for(check, what, tries=200):
    for _ in range(tries):
        if check():
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} never came up")


def resolves_here(name):
    try:
        return {a[4][0] for a in socket.getaddrinfo(name, 443, socket.AF_INET)} == {"127.0.0.1"}
    except OSError:
        return False


class MicrosoftAccount(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("ORVEL_DNS_NAMESPACE"):
            raise unittest.SkipTest("runs under tests/servers/dns.sh")
        cls.scratch = tempfile.mkdtemp(prefix="orvel-e2e-ms-")
        os.chmod(cls.scratch, 0o755)
        cls.procs = []
        cls.mail = os.path.join(cls.scratch, "postfix")
        try:
            cls.start_servers()
        except BaseException:
            # Without the class, nothing else stops what already runs.
            cls.tearDownClass()
            raise

    @classmethod
    def start_servers(cls):
        start_keyring(os.path.join(cls.scratch, "home"))

        # A computer online has a default route, and the engine syncs and
        # sends in the background only while it sees one (without
        # NetworkManager it reads the routing table). This one refuses at
        # once whatever is not on loopback.
        if "00000000" not in [line.split()[1] for line in open("/proc/net/route").read().splitlines()[1:]]:
            subprocess.run(["ip", "route", "add", "unreachable", "default"], check=True)

        # Microsoft's three hosts are this machine, in this namespace only.
        dns = os.path.join(cls.scratch, "dnsmasq.conf")
        with open(dns, "w") as f:
            f.write("port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-negcache\n")
            for name in (LOGIN, IMAP, SMTP):
                f.write(f"address=/{name}/127.0.0.1\n")
        cls.procs.append(subprocess.Popen([os.environ.get("ORVEL_DNSMASQ", "/usr/sbin/dnsmasq"), "--no-daemon",
                                           "--pid-file=", "--conf-file=" + dns],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: all(resolves_here(n) for n in (LOGIN, IMAP, SMTP)), "the name server")

        subprocess.run(["bash", os.path.join(SERVERS, "postfix.sh"), "start", cls.mail], check=True,
                       stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DOVECOT_NAMES=f"{LOGIN} {IMAP} {SMTP}", DOVECOT_IMAPS_PORT="993",
                                POSTFIX_SUBMISSION_PORT="587", POSTFIX_FILES_SENT="1"))
        tls = os.path.join(cls.mail, "dovecot", "tls")
        cls.ca = os.path.join(tls, "ca.pem")

        cls.identity = os.path.join(cls.scratch, "identity")
        os.makedirs(cls.identity)
        for part in ("server.pem", "server.key"):
            shutil.copy(os.path.join(tls, part), cls.identity)
        cls.procs.append(subprocess.Popen(["/usr/bin/python3", os.path.join(SERVERS, "ms_identity.py"), "serve",
                                           cls.identity], env=dict(os.environ, MS_PORT="443", MS_DOMAIN="example.org")))
        wait_for(lambda: os.path.exists(os.path.join(cls.identity, "port")), "the identity platform")
        cls.env = dict(os.environ, SSL_CERT_FILE=cls.ca)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["bash", os.path.join(SERVERS, "postfix.sh"), "stop", cls.mail], stdout=subprocess.DEVNULL)
        for p in cls.procs:
            p.terminate()
            p.wait()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def run_orvel(self, profile, *words, stdin=None, check=True, timeout=120, env=None):
        p = subprocess.run([ORVELCTL, "--profile", profile, *words], env=dict(self.env, **(env or {})), input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
        if check and p.returncode != 0:
            raise AssertionError(f"{words} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
        return p

    def requests(self, since=0):
        """What the identity platform was asked, from the `since`th request on."""
        try:
            with open(os.path.join(self.identity, "requests")) as f:
                return [json.loads(line) for line in f][since:]
        except FileNotFoundError:
            return []

    def sign_in(self, name, existing=False):
        """`account add microsoft` in a new profile (or again in an `existing`
        one), the browser sent to the address it prints; gives the profile
        and what the program said."""
        profile = os.path.join(self.scratch, name)
        if not existing:
            os.makedirs(profile, mode=0o700)
        p = subprocess.Popen([ORVELCTL, "--profile", profile, "account", "add", "microsoft", "--name", ADDRESS,
                              "--app", APP], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = []
        try:
            while True:
                line = p.stdout.readline()
                if not line:
                    self.fail(f"the program ended before a sign-in address: {lines} {p.stderr.read()}")
                lines.append(line)
                if line == "Open this URL in your browser:\n":
                    url = p.stdout.readline().strip()
                    lines.append(url + "\n")
                    break
            browsed = subprocess.run(["/usr/bin/python3", os.path.join(SERVERS, "ms_identity.py"), "browse", url],
                                     env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     timeout=60)
            out, err = p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return profile, url, "".join(lines) + out, err, p.returncode, browsed

    def test_an_added_account_keeps_its_grant_in_the_keyring_and_takes_mail_to_send(self):
        before = keyring_items()
        asked = len(self.requests())
        profile, url, out, err, code, browsed = self.sign_in("outlook")
        self.assertEqual(code, 0, f"{out}\n{err}\n{browsed.stdout}{browsed.stderr}")
        self.assertTrue(url.startswith(f"https://{LOGIN}/common/oauth2/v2.0/authorize?"), url)
        self.assertEqual(out.splitlines()[-1], f"account={ADDRESS} saved=true answer=Connected")
        self.assertIn("Waiting for Microsoft to send the browser back.", err)

        # The one new secret is in the keyring; the profile's database holds
        # its handle, and no token.
        added = [i for i in keyring_items() if i not in before]
        self.assertEqual(len(added), 1, added)
        granted = [r for r in self.requests(asked) if r.get("form", {}).get("grant_type") == "authorization_code"]
        self.assertEqual(len(granted), 1)
        self.assertEqual(granted[0]["path"], "/common/oauth2/v2.0/token")
        self.assertEqual(granted[0]["form"]["client_id"], APP)
        with sqlite3.connect(f"file:{profile}/orvel.sqlite?mode=ro", uri=True) as db:
            row = db.execute("SELECT host,port,tls,username,credential,fixture_file,oauth FROM imap_accounts").fetchone()
            dump = "\n".join(db.iterdump())
        self.assertEqual(row[:4], (IMAP, 993, "implicit", ADDRESS))
        self.assertEqual(row[5], 0)
        self.assertEqual(json.loads(row[6])["app"], APP)
        self.assertNotIn("M.R-", dump)
        self.assertNotIn("token-alice", dump)

        # A new process has no access token: it renews the grant with the
        # refresh token read back from the keyring.
        account = ADDRESS
        self.run_orvel(profile, "sync", account, "--once")
        renewed = [r for r in self.requests(asked) if r.get("form", {}).get("grant_type") == "refresh_token"]
        self.assertTrue(renewed, self.requests(asked))
        self.assertTrue(renewed[0]["form"]["refresh_token"].startswith("M.R-"))

        d = fields(self.run_orvel(profile, "mail", "compose", account).stdout)
        saved = fields(self.run_orvel(profile, "mail", "draft-save", d["draft"], d["revision"], "--to",
                                      "bob@example.org", "--subject", SUBJECT, "--body-stdin", stdin=BODY).stdout)
        p = self.run_orvel(profile, "mail", "send-later", d["draft"], saved["revision"],
                           str(int(time.time() * 1000) + HOLD_MS + 1000))
        # Accepted for sending: the account has the address it signed in with.
        self.assertRegex(p.stdout.splitlines()[0], r"^action_id=\d+ state=scheduled filing=\w+$")

    def mailbox(self, user, password):
        """imaplib signed in to Dovecot, at Microsoft's IMAP host name."""
        imap = imaplib.IMAP4_SSL(IMAP, 993, ssl_context=ssl.create_default_context(cafile=self.ca))
        imap.login(user, password)
        return imap

    def messages(self, user, password, box):
        """Each message of one mailbox, parsed, with its flags."""
        imap = self.mailbox(user, password)
        try:
            typ, _ = imap.select(f'"{box}"', readonly=True)
            self.assertEqual(typ, "OK", box)
            typ, data = imap.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[])")
            out = []
            for item in data:
                if isinstance(item, tuple):
                    flags = re.search(r"FLAGS \(([^)]*)\)", item[0].decode()).group(1)
                    out.append((flags, email.message_from_bytes(item[1], policy=email.policy.default)))
            return out
        finally:
            imap.logout()

    def schedule(self, profile, subject):
        d = fields(self.run_orvel(profile, "mail", "compose", ADDRESS).stdout)
        self.assertEqual(d["from"], ADDRESS)
        saved = fields(self.run_orvel(profile, "mail", "draft-save", d["draft"], d["revision"], "--to",
                                      "bob@example.org", "--subject", subject, "--body-stdin", stdin=BODY).stdout)
        p = self.run_orvel(profile, "mail", "send-later", d["draft"], saved["revision"],
                           str(int(time.time() * 1000) + HOLD_MS + 1000))
        first = p.stdout.splitlines()[0]
        self.assertRegex(first, r"^action_id=\d+ state=scheduled filing=\w+$")
        return fields(first)["action_id"], p.stdout + p.stderr

    def engine_until(self, profile, op, done, runs=6):
        """Runs the engine until `mail outgoing OP` shows `done`; gives what
        every run and look said."""
        said = []
        for _ in range(runs):
            w = self.run_orvel(profile, "watch", "--events", "outgoing", "--duration-ms", "15000", timeout=60)
            shown = self.run_orvel(profile, "mail", "outgoing", op).stdout
            said += [w.stdout, w.stderr, shown]
            if done in shown:
                return shown, said
        self.fail(f"never {done}: {said}")

    def postfix_log(self):
        with open(os.path.join(self.mail, "postfix", "postfix.log"), errors="replace") as f:
            return f.read()

    def test_mail_from_the_account_reaches_the_receiver_once_over_xoauth2(self):
        profile, url, out, err, code, browsed = self.sign_in("sender")
        self.assertEqual(code, 0, f"{out}\n{err}\n{browsed.stdout}{browsed.stderr}")
        # Each new process renews the grant with the refresh token in the
        # keyring: the sync here, then the engine that sends.
        self.run_orvel(profile, "sync", ADDRESS, "--once")
        # The outgoing server's test signs in with an access token as well.
        tested = self.run_orvel(profile, "mail", "smtp", ADDRESS, "--host", SMTP, "--port", "587", "--tls", "starttls",
                                "--filing", "server")
        self.assertEqual(tested.stdout, "state=smtp-tested\n", tested.stderr)
        bob_before = len(self.messages("bob", "hunter2", "INBOX"))
        sent_before = len(self.messages("alice", "secret", "Sent"))

        op, scheduled = self.schedule(profile, SUBJECT)
        shown, said = self.engine_until(profile, op, "state=accepted")
        # Microsoft's submission host files the sent copy itself.
        self.assertRegex(shown, r"^action_id=\d+ state=accepted filing=provider\n")

        inbox = self.messages("bob", "hunter2", "INBOX")
        self.assertEqual(len(inbox), bob_before + 1)
        got = inbox[-1][1]
        self.assertEqual(got["Subject"], SUBJECT)
        self.assertEqual(got["From"].addresses[0].addr_spec, ADDRESS)
        self.assertEqual([a.addr_spec for a in got["To"].addresses], ["bob@example.org"])
        # A message without files ends with a line break of its own after the body.
        self.assertEqual(got.get_body(preferencelist=("plain",)).get_content().replace("\r\n", "\n"), BODY + "\n")
        self.assertTrue(got["Message-ID"])
        # Postfix signed the sender in with the bearer token, not a password.
        log = self.postfix_log()
        self.assertRegex(log, r"sasl_method=XOAUTH2, sasl_username=alice(@example.org)?\b")

        # The server files the sent copy, as Microsoft's does; the program
        # appends none of its own.
        sent = self.messages("alice", "secret", "Sent")
        self.assertEqual(len(sent), sent_before + 1)
        self.assertEqual(sent[-1][1]["Message-ID"], got["Message-ID"])

        # At most once: more engine time and a release of due mail send
        # nothing more.
        self.run_orvel(profile, "watch", "--events", "outgoing", "--duration-ms", "3000")
        self.assertEqual(self.run_orvel(profile, "mail", "later-now").stdout, "Count(0)\n")
        self.assertEqual(len(self.messages("bob", "hunter2", "INBOX")), bob_before + 1)
        self.assertEqual(len(self.messages("alice", "secret", "Sent")), sent_before + 1)
        listed = self.run_orvel(profile, "mail", "outgoing-list", ADDRESS).stdout.splitlines()
        self.assertEqual(len([line for line in listed if line.startswith(f"action_id={op} ")]), 1, listed)
        for text in [tested.stdout, tested.stderr, scheduled, *said, *listed]:
            self.assertNotIn("token-alice", text)
            self.assertNotIn("M.R-", text)

    def test_a_refused_grant_holds_the_message_until_the_person_signs_in_again(self):
        profile, url, out, err, code, browsed = self.sign_in("refused")
        self.assertEqual(code, 0, f"{out}\n{err}\n{browsed.stdout}{browsed.stderr}")
        bob_before = len(self.messages("bob", "hunter2", "INBOX"))
        op, scheduled = self.schedule(profile, "Held for a new sign-in")
        connections = self.postfix_log().count("connect from")

        # Microsoft now refuses the grant (the person withdrew it): every
        # renewal of the engine's is answered invalid_grant.
        asked = len(self.requests())
        refuse = os.path.join(self.identity, "refuse")
        with open(refuse, "w") as f:
            f.write("invalid_grant\n")
        said = []
        try:
            for _ in range(2):
                w = self.run_orvel(profile, "watch", "--events", "outgoing", "--duration-ms", "15000", timeout=60,
                                   env={"ORVEL_LOG": "1"})
                said += [w.stdout, w.stderr]
            directory = self.run_orvel(profile, "directory").stdout
            shown = self.run_orvel(profile, "mail", "outgoing", op).stdout
        finally:
            os.remove(refuse)
        said += [directory, shown]
        refused = [r for r in self.requests(asked) if r.get("form", {}).get("grant_type") == "refresh_token"]
        self.assertTrue(refused, (self.requests(asked), said))
        # Not sent, not given up: held for the person's word, the account
        # waiting for a new sign-in, and Postfix never asked.
        self.assertRegex(shown, r"^action_id=\d+ state=held filing=none\n")
        self.assertIn("sync=SignInNeeded", directory)
        self.assertEqual(self.postfix_log().count("connect from"), connections)
        self.assertEqual(len(self.messages("bob", "hunter2", "INBOX")), bob_before)

        # Signing in again sends it, once.
        again, url, out, err, code, browsed = self.sign_in("refused", existing=True)
        self.assertEqual(code, 0, f"{out}\n{err}\n{browsed.stdout}{browsed.stderr}")
        self.assertEqual(out.splitlines()[-1], f"account={ADDRESS} saved=true answer=Connected")
        shown, more = self.engine_until(profile, op, "state=accepted")
        said += more
        self.assertEqual(len(self.messages("bob", "hunter2", "INBOX")), bob_before + 1)
        self.assertEqual(self.messages("bob", "hunter2", "INBOX")[-1][1]["Subject"], "Held for a new sign-in")
        self.run_orvel(profile, "watch", "--events", "outgoing", "--duration-ms", "3000")
        self.assertEqual(len(self.messages("bob", "hunter2", "INBOX")), bob_before + 1)

        # No code, refresh token or access token the platform gave in any
        # output, the engine's log or a file of the profile.
        secrets_given = ("M.C-", "M.R-", "token-alice")
        files = []
        for folder, _, names in os.walk(profile):
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    files.append(f.read())
        for secret in secrets_given:
            for text in [scheduled, out, err, *said]:
                self.assertNotIn(secret, text)
            for data in files:
                self.assertNotIn(secret.encode(), data)


if __name__ == "__main__":
    ORVELCTL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
