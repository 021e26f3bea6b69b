#!/usr/bin/env python3
"""A Google account from the command line, end to end, on a normal profile:
the program as a person runs it signs in at Google's own addresses, which in
a network namespace of the test's own (tests/servers/dns.sh with names.sh)
lead to loopback, where Google's stand-in (tests/servers/google_account.py,
a process of its own) answers on port 443 with a certificate of the test
authority, trusted through SSL_CERT_FILE. The refresh token lives in a real
gnome-keyring on a session bus of the test's own (tests/servers/keyring.sh).

    tests/servers/dns.sh tests/servers/names.sh accounts.google.com \
      oauth2.googleapis.com gmail.googleapis.com -- dbus-run-session -- \
      tests/servers/keyring.sh python3 tests/e2e/google_account_test.py ORVELCTL
"""
import http.client
import json
import os
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from imap_account_test import keyring_items  # noqa: E402

SERVERS = os.path.join(HERE, "..", "servers")
ORVELCTL = None

NAMES = ("accounts.google.com", "oauth2.googleapis.com", "gmail.googleapis.com")
CLIENT_ID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
CLIENT_SECRET = "GOCSPX-abcdefghijklmnopqrstuvwxyz12"
ADDRESS = "me@example.com"
# A second client of the person's, in another Google project.
OTHER_ID = "210987654321-zyxwvutsrqponmlkjihgfedcba543210.apps.googleusercontent.com"
OTHER_SECRET = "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"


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


def item_attributes(item):
    p = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", item,
                        "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.Secret.Item",
                        "string:Attributes"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    words = [w.strip('"') for w in p.stdout.split() if w.startswith('"')]
    return dict(zip(words[::2], words[1::2]))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class GoogleAccount(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("ORVEL_DNS_NAMESPACE"):
            raise unittest.SkipTest("runs under tests/servers/dns.sh and names.sh")
        if not all(resolves_here(n) for n in NAMES):
            raise unittest.SkipTest("Google's names do not lead to loopback here")
        cls.scratch = tempfile.mkdtemp(prefix="orvel-e2e-google-")
        cls.google = os.path.join(cls.scratch, "google")
        subprocess.run(["bash", os.path.join(SERVERS, "ca.sh"), cls.google, *NAMES], check=True)
        cls.server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SERVERS, "google_account.py"), "serve", cls.google],
            env=dict(os.environ, GOOGLE_PORT="443", GOOGLE_CLIENT_ID=CLIENT_ID, GOOGLE_CLIENT_SECRET=CLIENT_SECRET,
                     GOOGLE_ADDRESS=ADDRESS, GOOGLE_MORE_CLIENTS=json.dumps({OTHER_ID: OTHER_SECRET})))
        wait_for(lambda: os.path.exists(os.path.join(cls.google, "port")), "Google's stand-in")
        cls.env = dict(os.environ, SSL_CERT_FILE=os.path.join(cls.google, "ca.pem"), TOVRA_GOOGLE_SIGN_IN="1")

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.asked_before = len(self.requests(since_start=False))
        self.granted_before = len(self.grants(since_start=False))
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=self.scratch)
        os.chmod(self.profile, 0o700)
        self.client_file = os.path.join(self.profile, "..", os.path.basename(self.profile) + ".env")
        with open(self.client_file, "w") as f:
            f.write(f"GOOGLE_CLIENT_ID={CLIENT_ID}\nGOOGLE_CLIENT_SECRET={CLIENT_SECRET}\n"
                    f"GOOGLE_REDIRECT_URI=http://127.0.0.1:{free_port()}/cb\n")

    def run_orvel(self, *words, stdin=None, env=None, timeout=120):
        return subprocess.run([ORVELCTL, "--profile", self.profile, *words], env=env or self.env, input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)

    def requests(self, since_start=True):
        """What Google was asked, since this test began."""
        try:
            with open(os.path.join(self.google, "requests")) as f:
                seen = [json.loads(line) for line in f]
        except FileNotFoundError:
            seen = []
        return seen[self.asked_before:] if since_start else seen

    def grants(self, since_start=True):
        """The refresh tokens Google gave, since this test began."""
        try:
            with open(os.path.join(self.google, "grants")) as f:
                given = f.read().split()
        except FileNotFoundError:
            given = []
        return given[self.granted_before:] if since_start else given

    def database_dump(self):
        path = os.path.join(self.profile, "orvel.sqlite")
        if not os.path.exists(path):
            return ""
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            return "\n".join(db.iterdump())

    def sign_in(self, *words, command=("account", "add", "google")):
        """`account add google` (or `command`) with WORDS, the browser sent to
        the address it prints; what the program said, its exit code and the
        browser's page."""
        p = subprocess.Popen([ORVELCTL, "--profile", self.profile, *command, *words],
                             env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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
        return url, "".join(lines) + out, err, p.returncode, browsed.stdout + browsed.stderr

    def test_an_added_account_keeps_its_grant_in_the_keyring_alone(self):
        before = keyring_items()
        url, out, err, code, page = self.sign_in("--name", ADDRESS, "--access", "read-only", "--oauth-config",
                                                 self.client_file)
        self.assertEqual(code, 0, f"{out}\n{err}\n{page}")
        self.assertTrue(url.startswith("https://accounts.google.com/o/oauth2/v2/auth?"), url)
        self.assertEqual(out.splitlines()[-1], f"account={ADDRESS} read_only=false saved=true")
        self.assertEqual(err, "Waiting for the registered loopback callback.\nFinishing sign-in.\n")
        self.assertIn("200 Google let Tovra in. You can close this page.", page)

        # The code was exchanged once, with the verifier of the challenge.
        exchanged = [r for r in self.requests() if r.get("form", {}).get("grant_type") == "authorization_code"]
        self.assertEqual(len(exchanged), 1, self.requests())
        self.assertEqual(exchanged[0]["path"], "/token")
        self.assertTrue(exchanged[0]["form"]["code_verifier"])
        grants = self.grants()
        self.assertEqual(len(grants), 1)
        grant = grants[0]

        # The keyring holds the new secrets: the grant under the account's
        # handle and the secret of the client file, adopted as the person's
        # own registration, under the client's; nothing else. Nothing secret
        # is in the database, the output or the log.
        added = [i for i in keyring_items() if i not in before]
        with sqlite3.connect(f"file:{self.profile}/orvel.sqlite?mode=ro", uri=True) as db:
            account_handles = [r[0] for r in db.execute("SELECT credential FROM google_accounts")]
            client_handles = [r[0] for r in db.execute("SELECT credential FROM google_clients")]
        self.assertEqual(len(account_handles), 1)
        self.assertEqual(len(client_handles), 1)
        self.assertEqual(sorted(item_attributes(i).get("username") for i in added),
                         sorted(account_handles + client_handles))
        dump = self.database_dump()
        self.assertIn(ADDRESS, dump)
        log = ""
        for folder, _, files in os.walk(self.profile):
            for name in files:
                if name.endswith(".log") or "log" in folder:
                    with open(os.path.join(folder, name), errors="replace") as f:
                        log += f.read()
        for secret in (grant, CLIENT_SECRET, exchanged[0]["form"]["code"], "ya29.stand-in"):
            self.assertNotIn(secret, dump)
            self.assertNotIn(secret, out + err)
            self.assertNotIn(secret, log)
        self.assertFalse(os.path.exists(os.path.join(self.profile, "credential-files")))

        # A new process renews the grant read back from the keyring.
        d = self.run_orvel("directory")
        self.assertEqual(d.returncode, 0, d.stderr)
        sync = self.run_orvel("sync", ADDRESS, "--once")
        self.assertEqual(sync.returncode, 0, sync.stdout + sync.stderr)
        renewed = [r for r in self.requests() if r.get("form", {}).get("grant_type") == "refresh_token"]
        self.assertTrue(renewed, self.requests())
        self.assertEqual(renewed[-1]["form"]["refresh_token"], grant)

        # Signing the account in again, stopped by an empty paste, changes
        # nothing.
        items = keyring_items()
        again = self.run_orvel("account", "add", "google", "--name", ADDRESS, "--access", "read-only",
                               "--oauth-config", self.client_file, "--paste", stdin="\n")
        self.assertEqual((again.returncode, again.stdout.splitlines()[-1:]), (0, ["cancelled=true saved=false"]),
                         again.stdout + again.stderr)
        self.assertEqual(keyring_items(), items)
        self.assertEqual(self.grants(), grants)
        self.assertNotIn(grant, again.stdout + again.stderr)

    def pasted_sign_in(self, *words):
        """The program with WORDS, the person pasting the address Google sent
        the browser to; what it said and its exit code."""
        p = subprocess.Popen([ORVELCTL, "--profile", self.profile, *words], env=self.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            head = [p.stdout.readline(), p.stdout.readline()]
            self.assertEqual(head[0], "Open this URL in your browser:\n", head)
            parts = urllib.parse.urlsplit(head[1].strip())
            context = ssl.create_default_context(cafile=self.env["SSL_CERT_FILE"])
            conn = http.client.HTTPSConnection(parts.hostname, parts.port, context=context, timeout=30)
            conn.request("GET", parts.path + "?" + parts.query)
            reply = conn.getresponse()
            reply.read()
            location = reply.getheader("Location")
            self.assertEqual(reply.status, 302)
            out, err = p.communicate(location + "\n", timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return "".join(head) + out, err, p.returncode, location

    def test_a_star_reaches_gmail_and_is_taken_back(self):
        # Google grants the modify scope whatever was asked for.
        url, out, err, code, page = self.sign_in("--name", ADDRESS, "--access", "read-only", "--oauth-config",
                                                 self.client_file)
        self.assertEqual(code, 0, f"{out}\n{err}\n{page}")
        self.assertEqual(out.splitlines()[-1], f"account={ADDRESS} read_only=false saved=true")
        gmail_id = f"star{time.time_ns()}"
        folder = os.path.join(self.google, "messages")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, gmail_id + ".eml")
        with open(path, "wb") as f:
            f.write(f"From: Bob <bob@example.org>\r\nTo: Me <{ADDRESS}>\r\nSubject: Star me\r\n"
                    f"Message-ID: <{gmail_id}@example.org>\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\n"
                    f"Hello.\r\n".encode())
        self.addCleanup(os.remove, path)
        look = self.run_orvel("mail", "look-up", ADDRESS, f"<{gmail_id}@example.org>")
        self.assertEqual(look.returncode, 0, look.stdout + look.stderr)
        with sqlite3.connect(f"file:{self.profile}/orvel.sqlite?mode=ro", uri=True) as db:
            entries = [r[0] for r in db.execute("SELECT id FROM entries WHERE id LIKE ?", (f"%:g:m:{gmail_id}",))]
        self.assertEqual(len(entries), 1, self.database_dump())

        asked = len(self.requests())
        p = self.run_orvel("mail", "star-check", ADDRESS, entries[0])
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        lines = p.stdout.splitlines()
        self.assertEqual(len(lines), 7, p.stdout)
        self.assertEqual(lines[0], "state=before local_starred=false server_starred=false match=true")
        self.assertRegex(lines[1], r"^action_id=\d+ state=queued$")
        self.assertRegex(lines[2], r"^action_id=\d+ state=applied$")
        self.assertEqual(lines[3], "state=after-star local_starred=true server_starred=true match=true")
        self.assertRegex(lines[4], r"^action_id=\d+ state=undo-requested$")
        self.assertRegex(lines[5], r"^action_id=\d+ state=applied$")
        self.assertEqual(lines[6], "state=after-undo local_starred=false server_starred=false match=true")
        # Gmail was asked to add the star and to take it off again, and the
        # message is as it was.
        changes = [r["path"] for r in self.requests()[asked:]
                   if r["method"] == "POST" and r["path"].startswith("/gmail/")]
        self.assertGreaterEqual(len(changes), 2, self.requests()[asked:])
        with open(os.path.join(self.google, "labels", gmail_id)) as f:
            self.assertEqual(f.read(), "INBOX\n")

    def test_a_pasted_redirect_finishes_the_sign_in_and_the_upgrade(self):
        out, err, code, location = self.pasted_sign_in("account", "add", "google", "--name", ADDRESS, "--access",
                                                       "read-only", "--oauth-config", self.client_file, "--paste")
        self.assertEqual(code, 0, out + err)
        self.assertEqual(out.splitlines()[-1], f"account={ADDRESS} read_only=false saved=true")
        self.assertEqual(err, "Paste the complete redirected URL here to finish signing in.\nFinishing sign-in.\n")
        code_sent = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(location).query))["code"]
        self.assertNotIn(code_sent, out + err + self.database_dump())

        out, err, code, location = self.pasted_sign_in("account", "authorize", ADDRESS, "--access", "modify",
                                                       "--paste")
        self.assertEqual(code, 0, out + err)
        self.assertEqual(out.splitlines()[-1], f"account={ADDRESS} read_only=false saved=true")
        exchanged = [r for r in self.requests() if r.get("form", {}).get("grant_type") == "authorization_code"]
        self.assertEqual(exchanged[-1]["form"]["code"],
                         dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(location).query))["code"])

    def test_another_address_is_kept_only_when_asked(self):
        before = keyring_items()
        words = ("--name", "other@example.com", "--access", "read-only", "--oauth-config", self.client_file)
        url, out, err, code, page = self.sign_in(*words)
        self.assertEqual(code, 1, out + err)
        self.assertEqual(out.splitlines()[-1], "signed_in_as=me@example.com asked=other@example.com kept=false")
        self.assertTrue(err.endswith("orvelctl: signed in as me@example.com, not other@example.com: nothing saved "
                                     "(--keep-other keeps it)\n"), err)
        self.assertEqual(keyring_items(), before)
        self.assertNotIn("me@example.com", self.database_dump())

        url, out, err, code, page = self.sign_in(*words, "--keep-other")
        self.assertEqual(code, 0, out + err)
        self.assertEqual(out.splitlines()[-2:], ["signed_in_as=me@example.com asked=other@example.com kept=true",
                                                 "account=other@example.com read_only=false saved=true"])
        self.assertIn("me@example.com", self.database_dump())

    def test_an_account_moves_to_another_client(self):
        url, out, err, code, page = self.sign_in("--name", ADDRESS, "--access", "read-only", "--oauth-config",
                                                 self.client_file)
        self.assertEqual(code, 0, out + err + page)
        p = self.run_orvel("google-client", "add", "work", "--id", OTHER_ID, "--secret-stdin", stdin=OTHER_SECRET)
        self.assertEqual(p.returncode, 0, p.stderr)
        grants = self.grants()
        url, out, err, code, page = self.sign_in(ADDRESS, "--client", "work", command=("account", "move-client"))
        self.assertEqual(code, 0, out + err + page)
        self.assertEqual(out.splitlines()[-1], f"account={ADDRESS} read_only=false saved=true")
        self.assertIn("client_id=" + OTHER_ID, url)
        moved = [line for line in self.run_orvel("google-client", "list").stdout.splitlines()
                 if "client_id=" + OTHER_ID in line]
        self.assertEqual(len(moved), 1)
        self.assertEqual(fields(moved[0])["accounts"], ADDRESS)
        self.assertEqual(len(self.grants()), len(grants) + 1)
        for text in (out, err, self.database_dump()):
            for secret in [OTHER_SECRET, CLIENT_SECRET] + self.grants():
                self.assertNotIn(secret, text)

    def test_a_tested_sign_in_saves_nothing(self):
        before = keyring_items()
        url, out, err, code, page = self.sign_in("--name", ADDRESS, "--access", "read-only", "--oauth-config",
                                                 self.client_file, command=("account", "test", "google"))
        self.assertEqual(code, 0, out + err + page)
        self.assertEqual(out.splitlines()[-1], f"account={ADDRESS} read_only=true saved=false")
        self.assertEqual(len(self.grants()), 1)  # Google was asked
        self.assertEqual(keyring_items(), before)
        self.assertNotIn(ADDRESS, self.database_dump())

    def test_an_over_long_paste_is_refused(self):
        before = keyring_items()
        p = self.run_orvel("account", "add", "google", "--name", ADDRESS, "--access", "read-only",
                           "--oauth-config", self.client_file, "--paste", stdin="h" * 8192 + "\n")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.endswith("orvelctl: callback too long\n"), p.stderr)
        self.assertEqual(keyring_items(), before)
        self.assertNotIn(ADDRESS, self.database_dump())

    def test_a_pasted_empty_line_cancels_and_saves_nothing(self):
        before = keyring_items()
        p = self.run_orvel("account", "add", "google", "--name", ADDRESS, "--access", "read-only",
                           "--oauth-config", self.client_file, "--paste", stdin="\n")
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertEqual(lines[0], "Open this URL in your browser:")
        self.assertTrue(lines[1].startswith("https://accounts.google.com/o/oauth2/v2/auth?"), lines)
        self.assertEqual(lines[-1], "cancelled=true saved=false")
        self.assertIn("Paste the complete redirected URL here to finish signing in.", p.stderr)
        self.assertEqual(keyring_items(), before)
        self.assertNotIn(ADDRESS, self.database_dump())

    def test_cancel_check_signs_in_twice_with_the_same_name(self):
        before = keyring_items()
        p = self.run_orvel("account", "cancel-check", "google", "--name", ADDRESS, "--access", "read-only",
                           "--oauth-config", self.client_file)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "cancelled=2 same_name_reusable=true saved=false\n")
        self.assertEqual(keyring_items(), before)

    def test_own_clients_are_added_checked_used_and_removed(self):
        download = os.path.join(self.scratch, "client_secret.json")
        with open(download, "w") as f:
            json.dump({"installed": {"client_id": CLIENT_ID, "project_id": "tovra-test",
                                     "auth_uri": "https://accounts.google.com/o/oauth2/auth",
                                     "token_uri": "https://oauth2.googleapis.com/token",
                                     "client_secret": CLIENT_SECRET, "redirect_uris": ["http://localhost"]}}, f)
        p = self.run_orvel("google-client", "check", "--json", download)
        self.assertEqual((p.returncode, p.stdout), (0, "problem=none project=123456789012 asked_google=true\n"),
                         p.stderr)
        p = self.run_orvel("google-client", "check", "--id", CLIENT_ID, "--secret-stdin", stdin="  wrong\n")
        self.assertEqual((p.returncode, p.stdout), (0, "problem=WrongSecret project=123456789012 asked_google=true\n"),
                         p.stderr)

        before = keyring_items()
        p = self.run_orvel("google-client", "add", "work", "--id", CLIENT_ID, "--secret-stdin",
                           stdin=f"  {CLIENT_SECRET}\n")
        self.assertEqual(p.returncode, 0, p.stderr)
        added = fields(p.stdout)
        self.assertEqual((added["name"], added["project"], added["domain"]), ("work", "123456789012", "-"))
        self.assertEqual(len([i for i in keyring_items() if i not in before]), 1)
        p = self.run_orvel("google-client", "add", "again", "--json", download)
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (1, "", 'orvelctl: not added: the same client is already here as "work"\n'))
        p = self.run_orvel("google-client", "rename", added["client"], "home")
        self.assertEqual((p.returncode, p.stdout), (0, "state=renamed\n"), p.stderr)
        p = self.run_orvel("google-client", "list")
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertEqual(lines[0], "clients=1")
        self.assertEqual(fields(lines[1]), {"client": added["client"], "name": "home", "id": added["id"],
                                            "project": "123456789012", "internal": "false", "domain": "-",
                                            "accounts": "", "client_id": CLIENT_ID})
        for secret in (CLIENT_SECRET,):
            self.assertNotIn(secret, self.database_dump())

        # An account signed in through the stored client is in its list and
        # keeps it from being removed.
        p = subprocess.Popen([ORVELCTL, "--profile", self.profile, "account", "add", "google", "--name", ADDRESS,
                              "--client", "home"], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        try:
            self.assertEqual(p.stdout.readline(), "Open this URL in your browser:\n")
            url = p.stdout.readline().strip()
            subprocess.run(["/usr/bin/python3", os.path.join(SERVERS, "ms_identity.py"), "browse", url],
                           env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            out, err = p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual((p.returncode, out), (0, f"account={ADDRESS} read_only=false saved=true\n"), err)
        p = self.run_orvel("google-client", "list")
        self.assertEqual(fields(p.stdout.splitlines()[1])["accounts"], ADDRESS)
        p = self.run_orvel("google-client", "remove", "home", "--confirm")
        self.assertEqual((p.returncode, p.stdout), (1, ""))
        self.assertEqual(p.stderr, f"orvelctl: not removed: signed in with it: {ADDRESS} (move them with account "
                                   "move-client, or remove them)\n")
        for text in (out, err, self.database_dump()):
            self.assertNotIn(CLIENT_SECRET, text)
            for grant in self.grants():
                self.assertNotIn(grant, text)

        # Without its account the client goes, and its secret with it.
        items = keyring_items()
        p = self.run_orvel("account", "remove", ADDRESS, "--confirm")
        self.assertEqual(p.returncode, 0, p.stderr)
        p = self.run_orvel("google-client", "remove", "home", "--confirm")
        self.assertEqual((p.returncode, p.stdout), (0, "state=removed\n"), p.stderr)
        self.assertEqual(self.run_orvel("google-client", "list").stdout, "clients=0\n")
        self.assertLess(len(keyring_items()), len(items))

    def test_what_is_refused_changes_nothing(self):
        off = dict(self.env)
        off.pop("TOVRA_GOOGLE_SIGN_IN")
        cases = [
            ([], "--access read-only|modify"),
            (["--name", "A", "--paste"], "--access read-only|modify"),
            (["--name", "A", "--access", "readonly"], "--access read-only|modify"),
            (["--name", "A", "--name", "B"], "duplicate Google option"),
            (["--paste", "--paste"], "unknown Google option"),
            (["--oauth-config", "--x"], "missing Google option"),
            (["--name", "A", "--access", "read-only"], "OAuth config path required"),
        ]
        before = keyring_items()
        seen = len(self.requests())
        for words, said in cases:
            with self.subTest(words=words):
                p = self.run_orvel("account", "add", "google", *words)
                self.assertEqual((p.returncode, p.stdout, p.stderr.strip()), (1, "", "orvelctl: " + said))
        p = self.run_orvel("account", "test", "google", "--name", "A", "--access", "modify")
        self.assertEqual((p.returncode, p.stdout, p.stderr.strip()), (1, "", "orvelctl: upgrade requires an existing account"))
        # Google sign-in not offered: a new account is sent to an app password.
        p = self.run_orvel("account", "add", "google", "--name", ADDRESS, "--access", "read-only", "--oauth-config",
                           self.client_file, env=off)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, "")
        self.assertTrue(p.stderr.startswith("orvelctl: Google sign-in is off for new accounts."), p.stderr)
        self.assertIn("orvelctl account add imap --name NAME --host imap.gmail.com", p.stderr)
        self.assertEqual(keyring_items(), before)
        self.assertEqual(len(self.requests()), seen)
        self.assertNotIn(ADDRESS, self.database_dump())


if __name__ == "__main__":
    ORVELCTL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
