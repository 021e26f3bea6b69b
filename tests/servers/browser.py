"""Headless Chromium driven through its DevTools protocol over a WebSocket.

    browser = Browser()            # starts chromium in a fresh profile folder
    async with browser.tab() as tab:   # a tab in a browser context of its own
        await tab.go("http://127.0.0.1:8080/login")
        title = await tab.eval("document.title")
    browser.close()

Each tab lives in its own browser context, so it starts with no cookies.
Every wait is bounded; a wait that runs out raises TimeoutError.
"""
import asyncio
import contextlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import websockets

WAIT = 30  # seconds any one step of the browser may take


def chromium():
    """The path of Debian's chromium, or None when it is not installed."""
    return shutil.which("chromium")


class Browser:
    def __init__(self, timeout=60):
        self.folder = tempfile.TemporaryDirectory()
        args = [chromium(), "--headless=new", "--remote-debugging-port=0",
                "--user-data-dir=" + self.folder.name, "--no-first-run", "--no-default-browser-check",
                "--disable-gpu", "--disable-extensions", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--metrics-recording-only"]
        # Chromium's own sandbox cannot start under root (a container's
        # usual user); the pages it opens here are the test's own.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        # A session of its own, so that closing ends its helper processes too.
        self.proc = subprocess.Popen(args + ["about:blank"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        self.endpoint = self._endpoint(timeout)

    def _endpoint(self, timeout):
        # Chromium writes the port and the browser's path once it listens.
        path = os.path.join(self.folder.name, "DevToolsActivePort")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"chromium exited with {self.proc.returncode}")
            try:
                with open(path) as f:
                    lines = f.read().split("\n")
                if len(lines) >= 2 and lines[0].strip() and lines[1].strip():
                    return f"ws://127.0.0.1:{lines[0].strip()}{lines[1].strip()}"
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        self.close()
        raise AssertionError("chromium did not open its debugging port")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(30)
        # Helper processes may still be writing into the profile folder.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 10
        while True:
            try:
                self.folder.cleanup()
                return
            except OSError:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.1)

    @contextlib.asynccontextmanager
    async def tab(self):
        async with websockets.connect(self.endpoint, max_size=None, open_timeout=WAIT) as ws:
            link = _Link(ws)
            reader = asyncio.create_task(link.read())
            try:
                context = (await link.call("Target.createBrowserContext"))["browserContextId"]
                target = (await link.call("Target.createTarget", url="about:blank",
                                          browserContextId=context))["targetId"]
                session = (await link.call("Target.attachToTarget", targetId=target, flatten=True))["sessionId"]
                tab = Tab(link, session)
                await tab.call("Page.enable")
                await tab.call("Network.enable")
                await tab.call("Runtime.enable")
                try:
                    yield tab
                finally:
                    await link.call("Target.disposeBrowserContext", browserContextId=context)
            finally:
                reader.cancel()
                with contextlib.suppress(asyncio.CancelledError, websockets.ConnectionClosed):
                    await reader


class _Link:
    """One DevTools connection: calls answered by id, events kept in order."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.calls = {}
        self.events = []  # (session, method, params), in arrival order
        self.changed = asyncio.Condition()

    async def read(self):
        async for raw in self.ws:
            message = json.loads(raw)
            if "id" in message:
                waiter = self.calls.pop(message["id"], None)
                if waiter and not waiter.done():
                    waiter.set_result(message)
            else:
                async with self.changed:
                    self.events.append((message.get("sessionId"), message["method"], message.get("params", {})))
                    self.changed.notify_all()

    async def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        waiter = asyncio.get_running_loop().create_future()
        self.calls[self.next_id] = waiter
        await self.ws.send(json.dumps(message))
        answer = await asyncio.wait_for(waiter, WAIT)
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer.get("result", {})

    async def event(self, session, method, since, match=lambda params: True):
        """The first event METHOD of SESSION at or after position SINCE that MATCH accepts:
        (its position, its parameters)."""
        async def seek():
            async with self.changed:
                while True:
                    for at in range(since, len(self.events)):
                        s, m, p = self.events[at]
                        if s == session and m == method and match(p):
                            return at, p
                    await self.changed.wait()
        return await asyncio.wait_for(seek(), WAIT)


class Tab:
    def __init__(self, link, session):
        self.link = link
        self.session = session

    async def call(self, method, **params):
        return await self.link.call(method, self.session, **params)

    def mark(self):
        """A position in the event log: waits look only at what comes after it."""
        return len(self.link.events)

    async def loaded(self, since):
        """Waits for the page's load event after SINCE; the responses seen since, by URL."""
        # The load counts only for a loaded page other than the blank one a
        # new tab starts with, whose own load event may come late.
        at = since
        while True:
            at, _ = await self.link.event(self.session, "Page.loadEventFired", at)
            at += 1
            if await self.eval("location.href !== 'about:blank' && document.readyState === 'complete'"):
                return self.responses(since)

    def responses(self, since):
        """The documents and files this tab received after SINCE: URL -> (status, lower-cased headers)."""
        seen = {}
        for s, m, p in self.link.events[since:]:
            if s == self.session and m == "Network.responseReceived":
                r = p["response"]
                seen[r["url"]] = (r["status"], {k.lower(): v for k, v in r["headers"].items()})
        return seen

    def exchanges(self, since):
        """What went over the wire after SINCE, as the network stack sent and got it:
        URL -> (request headers, status, response headers), headers lower-cased; the
        validators a cache adds (If-None-Match) show here, and so does a 304."""
        urls, sent, got = {}, {}, {}
        for s, m, p in self.link.events[since:]:
            if s != self.session:
                continue
            if m == "Network.requestWillBeSent":
                urls[p["requestId"]] = p["request"]["url"]
            elif m == "Network.requestWillBeSentExtraInfo":
                sent[p["requestId"]] = {k.lower(): v for k, v in p["headers"].items()}
            elif m == "Network.responseReceivedExtraInfo":
                got[p["requestId"]] = (p["statusCode"], {k.lower(): v for k, v in p["headers"].items()})
        return {urls[r]: (sent.get(r, {}), *got[r]) for r in got if r in urls}

    async def go(self, url):
        """Navigates to URL and waits until the page (after any redirects) has loaded."""
        since = self.mark()
        answer = await self.call("Page.navigate", url=url)
        if answer.get("errorText"):
            raise AssertionError(f"navigating to {url}: {answer['errorText']}")
        return await self.loaded(since)

    async def eval(self, expression):
        """The value of a JavaScript expression in the page (promises are awaited)."""
        answer = await self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in answer:
            raise AssertionError(f"{expression}: {answer['exceptionDetails']}")
        return answer["result"].get("value")

    async def act(self, expression):
        """Runs EXPRESSION, which leads to another page, and waits until that page has loaded."""
        since = self.mark()
        await self.eval(expression)
        return await self.loaded(since)

    async def url(self):
        return await self.eval("location.href")

    async def text(self):
        return await self.eval("document.body ? document.body.innerText : ''")

    async def cookies(self, url):
        return (await self.call("Network.getCookies", urls=[url]))["cookies"]
