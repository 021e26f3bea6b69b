#!/usr/bin/env python3
"""What a browser does with the local service: headless Chromium, driven
through its DevTools protocol, against `orvelctl serve` in a process of its
own. A browser without a session is sent to the sign-in form; the form with
the service password signs it in with an HttpOnly, SameSite=Strict cookie,
a wrong one says so; a pairing link from the local application connects a
browser once; signing out ends the session; and a copy of the program with
a web folder beside it serves the application's files to a signed-in browser.

    tests/e2e/service_browser_test.py ORVELCTL
"""
import asyncio
import glob
import html
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from browser import Browser, chromium  # noqa: E402
from service import Service  # noqa: E402

PROGRAM = None
WRONG = "That username or password isn't right."
USED = "This link has been used or has expired."
SIGN_IN = "Username"


def new_profile(scratch, program):
    profile = os.path.join(scratch, "profile")
    subprocess.run([program, "--profile", profile, "demo", "init", "--seed", "7", "--at", "2024-03-01T09:30:00Z",
                    "--scale", "1"], check=True, capture_output=True, timeout=120)
    return profile


def service_password(program, profile):
    out = subprocess.run([program, "--profile", profile, "password", "--show"], capture_output=True, text=True,
                         timeout=60)
    if out.returncode != 0 or not out.stdout.startswith("username=orvel password="):
        raise AssertionError(f"password --show: {out.returncode} {out.stdout!r} {out.stderr!r}")
    return out.stdout.strip().split("password=", 1)[1]


def js(text):
    """TEXT as a JavaScript string literal."""
    return json.dumps(text)


async def sign_in(tab, base, password):
    """Opens the sign-in form, fills in PASSWORD and presses the button; the responses of what follows."""
    await tab.go(base + "/login")
    return await tab.act(f"document.querySelector('input[name=password]').value = {js(password)};"
                         "document.querySelector('form button[type=submit]').click()")


async def info(tab):
    """GET /api/info from the page, as its scripts would ask: (status, JSON body or None)."""
    return await tab.eval("fetch('/api/info').then(async r => [r.status, r.ok ? await r.json() : null])")


@unittest.skipUnless(chromium(), "chromium is not installed (./dev setup installs it)")
class BrowserTest(unittest.TestCase):
    program = None  # the program the service runs; a subclass may run a copy

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        program = cls.program or PROGRAM
        cls.profile = new_profile(cls.scratch.name, program)
        cls.svc = Service(program, cls.profile).start()
        try:
            cls.base = f"http://127.0.0.1:{cls.svc.port}"
            cls.password = service_password(program, cls.profile)
            cls.browser = Browser()
        except BaseException:
            cls.svc.__exit__(None, None, None)
            cls.scratch.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.svc.__exit__(None, None, None)
        cls.scratch.cleanup()

    def run_in_tab(self, flow):
        async def go():
            async with self.browser.tab() as tab:
                await flow(tab)
        asyncio.run(go())

    def session_cookie(self, cookies):
        name = f"orvel_session_{self.svc.port}"
        found = [c for c in cookies if c["name"] == name]
        self.assertEqual(len(found), 1, [c["name"] for c in cookies])
        return found[0]

    def tearDown(self):
        # No password, the first or one chosen since, reaches a line the service printed.
        for word in {type(self).password, self.password}:
            self.assertFalse([line for line in self.svc.lines if word in line])


class SignIn(BrowserTest):
    def test_a_protected_page_sends_the_browser_to_the_sign_in_form(self):
        async def flow(tab):
            await tab.go(self.base + "/api/info")
            self.assertEqual(await tab.url(), self.base + "/login")
            self.assertIn(SIGN_IN, await tab.text())
            fields = await tab.eval("[...document.querySelectorAll('form input')].map(i => [i.name, i.value])")
            self.assertEqual(fields, [["username", "orvel"], ["password", ""]])
            self.assertEqual(await tab.eval("document.querySelector('form').getAttribute('action')"), "/auth/login")
            self.assertEqual(await tab.cookies(self.base), [])
            # What a page's script asks without a session is refused, not redirected.
            self.assertEqual(await info(tab), [401, None])
        self.run_in_tab(flow)

    def test_the_service_password_signs_the_browser_in(self):
        async def flow(tab):
            await sign_in(tab, self.base, self.password)
            cookie = self.session_cookie(await tab.cookies(self.base))
            self.assertTrue(cookie["httpOnly"])
            self.assertEqual(cookie["sameSite"], "Strict")
            self.assertFalse(cookie["secure"])
            self.assertEqual(cookie["path"], "/")
            self.assertEqual(cookie["domain"], "127.0.0.1")
            # It lives a day (the clock only brackets when it was made).
            self.assertFalse(cookie["session"])
            self.assertLess(abs(cookie["expires"] - (time.time() + 86400)), 300)
            # Scripts of the page cannot read it.
            self.assertNotIn(cookie["name"], await tab.eval("document.cookie"))
            # The sign-in sent the browser to the application's start.
            self.assertEqual(await tab.url(), self.base + "/")
            status, answer = await info(tab)
            self.assertEqual(status, 200)
            self.assertIs(answer["local"], False)
            self.assertEqual(answer["protocol"], 1)
            # A navigation now gets the answer, not the form; the form itself sends the browser on.
            responses = await tab.go(self.base + "/api/info")
            self.assertEqual(responses[self.base + "/api/info"][0], 200)
            await tab.go(self.base + "/login")
            self.assertEqual(await tab.url(), self.base + "/")
        self.run_in_tab(flow)

    def test_a_page_on_this_computer_cannot_add_a_device(self):
        async def flow(tab):
            await sign_in(tab, self.base, self.password)
            answer = await tab.eval("fetch('/api/pair', {method: 'POST', headers: {'Content-Type': 'application/json'},"
                                    " body: '{}'}).then(async r => [r.status, await r.json()])")
            self.assertEqual(answer, [403, {"error": "A page opened on this computer can't add a device: "
                                                     "use Tovra's window."}])
        self.run_in_tab(flow)

    def test_a_wrong_password_says_so_and_signs_nothing_in(self):
        cases = [("a wrong password", "not the password"),
                 ("the password with a trailing blank", None)]
        for name, word in cases:
            with self.subTest(name):
                word = word if word is not None else self.password + " "

                async def flow(tab, word=word):
                    responses = await sign_in(tab, self.base, word)
                    self.assertEqual(responses[self.base + "/auth/login"][0], 401)
                    self.assertEqual(await tab.url(), self.base + "/auth/login")
                    self.assertIn(WRONG, await tab.text())
                    self.assertEqual(await tab.cookies(self.base), [])
                    self.assertEqual(await info(tab), [401, None])
                    # The form is there again to try once more.
                    self.assertEqual(await tab.eval("document.querySelector('input[name=username]').value"),
                                     "orvel")
                self.run_in_tab(flow)

    def test_signing_out_ends_the_session(self):
        async def flow(tab):
            await sign_in(tab, self.base, self.password)
            self.assertEqual((await info(tab))[0], 200)
            status = await tab.eval("fetch('/auth/logout', {method: 'POST'}).then(r => r.status)")
            self.assertEqual(status, 204)
            self.assertEqual(await tab.cookies(self.base), [])
            self.assertEqual(await info(tab), [401, None])
            await tab.go(self.base + "/api/info")
            self.assertEqual(await tab.url(), self.base + "/login")
        self.run_in_tab(flow)

    def test_a_signed_out_cookie_no_longer_counts(self):
        # The session ends in the service, not only in the browser: the
        # cookie it had, sent again, is refused.
        async def flow(tab):
            await sign_in(tab, self.base, self.password)
            cookie = self.session_cookie(await tab.cookies(self.base))
            await tab.eval("fetch('/auth/logout', {method: 'POST'}).then(r => r.status)")
            status, _, _ = self.svc.request("GET", "/api/info",
                                            {"Cookie": f"{cookie['name']}={cookie['value']}"})
            self.assertEqual(status, 401)
        self.run_in_tab(flow)


class OtherSite:
    """A loopback web server of the test's own, reached as http://localhost:PORT, so that its pages
    are of another site than the service at 127.0.0.1; it serves PAGES, a path -> HTML map."""

    def __init__(self, pages):
        class Pages(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                page = pages.get(self.path)
                self.send_response(200 if page else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page or b"")))
                self.end_headers()
                self.wfile.write(page or b"")

            def log_message(self, *args):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        self.base = f"http://localhost:{self.server.server_port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class FromAnotherSite(BrowserTest):
    def test_another_site_can_neither_sign_in_nor_read_the_service(self):
        form = (f'<!doctype html><form method="post" action="{self.base}/auth/login">'
                '<input name="username" value="orvel"><input name="password" value="%s">'
                '<button type="submit">Go</button></form>'
                f'<a id="info" href="{self.base}/api/info">info</a>') % html.escape(self.password)
        other = OtherSite({"/": form.encode()})
        self.addCleanup(other.close)

        async def flow(tab):
            # The right password, posted by another site's form, is refused.
            await tab.go(other.base + "/")
            responses = await tab.act("document.querySelector('button').click()")
            self.assertEqual(responses[self.base + "/auth/login"][0], 403)
            self.assertEqual(json.loads(await tab.text()), {"error": "origin"})
            self.assertEqual(await tab.cookies(self.base), [])

            # A signed-in browser: another site's script cannot read the
            # service, and a link from there does not carry the session.
            await sign_in(tab, self.base, self.password)
            self.session_cookie(await tab.cookies(self.base))
            await tab.go(other.base + "/")
            read = await tab.eval(f"fetch({js(self.base + '/api/info')}, {{credentials: 'include'}})"
                                  ".then(r => r.text(), e => 'refused')")
            self.assertEqual(read, "refused")
            await tab.act("document.getElementById('info').click()")
            self.assertEqual(await tab.url(), self.base + "/login")
            # On the service's own pages the session still holds.
            self.assertEqual((await info(tab))[0], 200)
        self.run_in_tab(flow)


class Pairing(BrowserTest):
    def ask_code(self):
        status, _, body = self.svc.request("POST", "/api/pair", {"Content-Type": "application/json"}, b"{}",
                                           local=True)
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(answer["path"], "/auth/connect/" + answer["code"])
        self.assertIn(self.base + answer["path"], answer["urls"])
        return answer

    def test_a_connect_link_signs_one_browser_in_once(self):
        link = self.base + self.ask_code()["path"]

        async def first(tab):
            await tab.go(link)
            self.assertIn("Connect this device", await tab.text())
            self.assertEqual(await tab.cookies(self.base), [])
            responses = await tab.act("document.querySelector('form button[type=submit]').click()")
            self.assertEqual(await tab.url(), self.base + "/")
            self.assertEqual(responses[self.base + "/"][0], 200)
            cookie = self.session_cookie(await tab.cookies(self.base))
            self.assertTrue(cookie["httpOnly"])
            self.assertEqual(cookie["sameSite"], "Strict")
            status, answer = await info(tab)
            self.assertEqual(status, 200)
            self.assertIs(answer["local"], False)

        async def again(tab):
            await tab.go(link)
            self.assertIn(USED, await tab.text())
            self.assertEqual(await tab.eval("document.querySelectorAll('form').length"), 0)
            self.assertEqual(await tab.cookies(self.base), [])
            self.assertEqual(await info(tab), [401, None])
        self.run_in_tab(first)
        self.run_in_tab(again)

    def test_a_link_opened_twice_before_connecting_is_still_one_session(self):
        # Opening the page does not use the code; pressing Connect on a
        # second copy of the page after the first did is refused.
        link = self.base + self.ask_code()["path"]

        async def two_pages():
            async with self.browser.tab() as one, self.browser.tab() as two:
                await one.go(link)
                await two.go(link)
                self.assertIn("Connect this device", await two.text())
                await one.act("document.querySelector('form button[type=submit]').click()")
                self.session_cookie(await one.cookies(self.base))
                responses = await two.act("document.querySelector('form button[type=submit]').click()")
                self.assertEqual(responses[link][0], 410)
                self.assertIn(USED, await two.text())
                self.assertEqual(await two.cookies(self.base), [])
        asyncio.run(two_pages())

    def test_signing_out_a_paired_browser_ends_its_session(self):
        link = self.base + self.ask_code()["path"]

        async def flow(tab):
            await tab.go(link)
            await tab.act("document.querySelector('form button[type=submit]').click()")
            self.assertEqual((await info(tab))[0], 200)
            self.assertEqual(await tab.eval("fetch('/auth/logout', {method: 'POST'}).then(r => r.status)"), 204)
            await tab.go(self.base + "/api/info")
            self.assertEqual(await tab.url(), self.base + "/login")
        self.run_in_tab(flow)


class SetUp(BrowserTest):
    """A service of its own: the set-up chooses a new service password."""

    def test_a_set_up_link_lets_the_browser_choose_the_password(self):
        status, _, body = self.svc.request("POST", "/api/pair?setup=1", {"Content-Type": "application/json"},
                                           b"{}", local=True)
        self.assertEqual(status, 200, body)
        code = json.loads(body)["code"]
        chosen = "a password chosen in the browser"

        async def flow(tab):
            await tab.go(self.base + "/auth/connect/" + code)
            await tab.act("document.querySelector('form button[type=submit]').click()")
            self.assertEqual(await tab.url(), self.base + "/auth/setup/" + code)
            self.assertIn("You\u2019re signed in", await tab.text())
            # Too short a password shows the page's error; the browser's own
            # length check is taken off to let the service judge.
            fill = ("var i = document.querySelector('input[name=password]'); i.removeAttribute('minlength');"
                    "i.value = %s; document.querySelector('form button[type=submit]').click()")
            await tab.act(fill % js("short"))
            self.assertIn("Use 16\u2013256 bytes with no control characters.", await tab.text())
            responses = await tab.act(fill % js(chosen))
            self.assertEqual(await tab.url(), self.base + "/login")
            self.assertIn(SIGN_IN, await tab.text())
            self.assertEqual(responses[self.base + "/login"][0], 200)
            # The old password no longer signs in; the chosen one does.
            await sign_in(tab, self.base, self.password)
            self.assertIn(WRONG, await tab.text())
            await sign_in(tab, self.base, chosen)
            self.assertEqual(await tab.url(), self.base + "/")
            self.assertEqual((await info(tab))[0], 200)
        try:
            self.run_in_tab(flow)
        finally:
            self.password = service_password(self.program or PROGRAM, self.profile)
        self.assertEqual(self.password, chosen)
        # The set-up code has been used.
        status, _, _ = self.svc.request("GET", "/auth/connect/" + code)
        self.assertEqual(status, 200)
        self.assertEqual(self.svc.request("POST", "/auth/connect/" + code, {"Content-Type": "application/json"},
                                          b"{}")[0], 410)


INDEX = b"""<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Web app</title>
<script src="/app.js"></script></head>
<body><main id="app">loading</main></body></html>
"""
APP = b"""document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('app').textContent = 'the application ran';
});
"""


def copy_with_web_folder(folder):
    """A copy of the program and the modules beside it in FOLDER/bin, with FOLDER/share/tovra/web."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    copy = os.path.join(bin_dir, os.path.basename(PROGRAM))
    shutil.copy2(PROGRAM, copy)
    modules = glob.glob(os.path.join(os.path.dirname(os.path.abspath(PROGRAM)), "*.so"))
    for module in modules:
        shutil.copy2(module, bin_dir)
    web = os.path.join(folder, "share", "tovra", "web")
    os.makedirs(web)
    for name, data in (("index.html", INDEX), ("app.js", APP)):
        with open(os.path.join(web, name), "wb") as f:
            f.write(data)
    return copy, web


def entity_tag(path):
    st = os.stat(path)
    return '"%x-%x"' % (st.st_size, st.st_mtime_ns)


class WebApplication(BrowserTest):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.program, cls.web = copy_with_web_folder(cls.folder.name)
        try:
            super().setUpClass()
        except BaseException:
            cls.folder.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.folder.cleanup()

    def test_a_signed_in_browser_gets_the_application(self):
        async def flow(tab):
            # Without a session the application's start is the sign-in form.
            await tab.go(self.base + "/")
            self.assertEqual(await tab.url(), self.base + "/login")

            responses = await sign_in(tab, self.base, self.password)
            self.assertEqual(await tab.url(), self.base + "/")
            status, headers = responses[self.base + "/"]
            self.assertEqual(status, 200)
            self.assertIn("etag", headers, "no web folder served")
            self.assertEqual(headers["etag"], entity_tag(os.path.join(self.web, "index.html")))
            self.assertEqual(headers["cache-control"], "no-cache")
            self.assertEqual(headers["vary"], "Accept-Encoding")
            self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
            self.assertEqual(headers["x-content-type-options"], "nosniff")
            self.assertIn("script-src 'self'", headers["content-security-policy"])

            status, headers = responses[self.base + "/app.js"]
            self.assertEqual(status, 200)
            self.assertEqual(headers["etag"], entity_tag(os.path.join(self.web, "app.js")))
            self.assertEqual(headers["cache-control"], "no-cache")
            self.assertEqual(headers["content-type"], "text/javascript; charset=utf-8")
            # The page's script ran under the service's content policy.
            self.assertEqual(await tab.eval("document.getElementById('app').textContent"), "the application ran")

            # A route of the application gets the same entry page; a missing file does not.
            responses = await tab.go(self.base + "/settings/accounts")
            self.assertEqual(responses[self.base + "/settings/accounts"][0], 200)
            self.assertEqual(await tab.eval("document.title"), "Web app")
            self.assertEqual(await tab.eval("fetch('/missing.png').then(r => r.status)"), 404)
        self.run_in_tab(flow)

    def test_a_second_visit_revalidates_by_the_tag(self):
        # "no-cache" files are asked for again with their tag and answered
        # 304 without a body while they are unchanged.
        async def flow(tab):
            await sign_in(tab, self.base, self.password)
            since = tab.mark()
            await tab.go(self.base + "/")
            sent, status, headers = tab.exchanges(since)[self.base + "/app.js"]
            tag = entity_tag(os.path.join(self.web, "app.js"))
            self.assertEqual(sent.get("if-none-match"), tag)
            self.assertEqual(status, 304)
            self.assertEqual(headers["etag"], tag)
            self.assertEqual(headers["cache-control"], "no-cache")
            self.assertNotIn("content-type", headers)
            self.assertEqual(await tab.eval("document.getElementById('app').textContent"), "the application ran")
        self.run_in_tab(flow)

    def test_a_changed_file_is_served_anew(self):
        # The entry page is revalidated by its tag on every use: a page
        # replaced in place reaches the browser at once.
        async def flow(tab):
            await sign_in(tab, self.base, self.password)
            self.assertEqual(await tab.eval("document.title"), "Web app")
            path = os.path.join(self.web, "index.html")
            before = entity_tag(path)
            with open(path, "wb") as f:
                f.write(INDEX.replace(b"Web app", b"Web app, new and longer"))
            try:
                responses = await tab.go(self.base + "/")
                status, headers = responses[self.base + "/"]
                self.assertEqual(status, 200)
                self.assertNotEqual(headers["etag"], before)
                self.assertEqual(headers["etag"], entity_tag(path))
                self.assertEqual(await tab.eval("document.title"), "Web app, new and longer")
            finally:
                with open(path, "wb") as f:
                    f.write(INDEX)
        self.run_in_tab(flow)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
