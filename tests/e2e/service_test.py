#!/usr/bin/env python3
"""The local service as its clients meet it: `orvelctl serve` in a process of
its own on a demonstration profile, found only through its service.json, and
spoken to with Python's http.client and the websockets package. It registers
itself owner-only, answers /api/health to anyone and /api/info only with
credentials, says hello first on /api/connect, runs commands over the socket
and over POST /api/command, bounds what a client may send, and stops in order
on `service stop`, SIGTERM or a lost registration; a killed service leaves a
profile the next one starts on.

    tests/e2e/service_test.py ORVELCTL
"""
import asyncio
import base64
import fcntl
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from service import Service  # noqa: E402

import websockets  # noqa: E402

PROGRAM = None


def demo_profile(scratch):
    profile = os.path.join(scratch, "profile")
    at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    for step in (["demo", "init", "--seed", "7", "--at", at, "--scale", "1"], ["sync", "--once"]):
        subprocess.run([PROGRAM, "--profile", profile, *step], check=True, capture_output=True, timeout=120)
    return profile


def cli(profile, *words, timeout=60):
    return subprocess.run([PROGRAM, "--profile", profile, *words], capture_output=True, text=True, timeout=timeout)


class Served(unittest.TestCase):
    """One service for the tests that leave it running."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.profile = demo_profile(cls.scratch.name)
        cls.svc = Service(PROGRAM, cls.profile).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.__exit__(None, None, None)
        cls.scratch.cleanup()

    def test_registration_is_whole_and_owner_only(self):
        reg = self.svc.registration
        self.assertEqual(list(reg), ["id", "version", "protocol", "url", "pid", "secret"])
        self.assertRegex(reg["id"], r"^[0-9a-f]{32}$")
        self.assertRegex(reg["secret"], r"^[A-Za-z0-9_-]{43}$")
        self.assertEqual(reg["url"], f"http://127.0.0.1:{self.svc.port}")
        self.assertEqual(reg["pid"], self.svc.proc.pid)
        self.assertEqual(os.stat(self.svc.registration_path()).st_mode & 0o777, 0o600)
        with open(self.svc.registration_path(), "rb") as f:
            raw = f.read()
        self.assertNotIn(b" ", raw.split(b'"version"')[0])
        self.assertFalse(raw.endswith(b"\n"))
        # The secret is in no line the service printed.
        self.assertFalse([l for l in self.svc.lines if reg["secret"] in l])

    def test_health_for_anyone_info_only_with_credentials(self):
        status, headers, body = self.svc.request("GET", "/api/health")
        self.assertEqual((status, json.loads(body)), (200, {"healthy": True}))
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertEqual(headers["cache-control"], "no-store")

        status, headers, body = self.svc.request("GET", "/api/info")
        self.assertEqual((status, json.loads(body)), (401, {"error": "unauthorized"}))
        status, headers, _ = self.svc.request("GET", "/api/info", {"Accept": "text/html"})
        self.assertEqual((status, headers.get("location")), (303, "/login"))
        status, _, _ = self.svc.request("GET", "/api/info", {"Authorization": "Bearer wrong"})
        self.assertEqual(status, 401)

        status, _, body = self.svc.request("GET", "/api/info", local=True)
        info = json.loads(body)
        self.assertEqual(status, 200)
        self.assertEqual(info, {"version": self.svc.registration["version"], "protocol": 1,
                                "remote": {"enabled": False, "url": None}, "local": True})

    def test_the_secret_counts_only_on_the_loopback_address_without_a_proxy(self):
        # A proxied request on the loopback address names no allowed host:
        # the front door refuses it before any credential is looked at.
        for header in ("Via", "X-Forwarded-For", "Forwarded", "X-Forwarded-Proto"):
            status, headers, body = self.svc.request("GET", "/api/info", {header: "1.1 proxy"}, local=True)
            self.assertEqual((status, json.loads(body)),
                             (403, {"error": "Remote access requires HTTPS on an allowed host."}), header)
            self.assertEqual(headers["x-content-type-options"], "nosniff")
        status, _, _ = self.svc.request("GET", "/api/info", {"Host": "localhost:%d" % self.svc.port}, local=True)
        self.assertEqual(status, 421)

    def test_the_front_door_judges_methods_and_declared_lengths(self):
        status, headers, body = self.svc.request("PUT", "/api/health", body=b"")
        self.assertEqual((status, headers.get("allow"), body), (405, "GET, HEAD", b""))
        self.assertEqual(headers["cache-control"], "no-store")
        # A sign-in form over 8 KiB is refused before its body is read.
        status, headers, body = self.svc.request("POST", "/auth/login", {"Content-Length": "8193"})
        self.assertEqual((status, body), (413, b""))
        self.assertIn("content-security-policy", headers)
        status, _, _ = self.svc.request("POST", "/auth/login", {"Content-Type": "application/json"},
                                        body=b"{}")
        self.assertEqual(status, 401)
        status, _, _ = self.svc.request("GET", "/api/unknown", local=True)
        self.assertEqual(status, 404)

    def test_command_endpoint(self):
        status, headers, body = self.svc.request("POST", "/api/command", body={"command": "Directory"}, local=True)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        answer = json.loads(body)["answer"]["Directory"]
        self.assertEqual(len(answer["accounts"]), 5)
        status, _, body = self.svc.request("POST", "/api/command", body={"command": {"NoSuchCommand": {}}},
                                           local=True)
        self.assertEqual((status, body), (400, b""))
        status, _, body = self.svc.request("POST", "/api/command", body={"command": "Directory", "at": None},
                                           local=True)
        self.assertEqual(status, 200)
        status, _, body = self.svc.request("POST", "/api/command", body={"command": "Directory"})
        self.assertEqual(status, 401)
        # Only the local application may stop the service: the password
        # holder is refused, and the service goes on.
        status, _, body = self.svc.request("GET", "/api/password", local=True)
        self.assertEqual(status, 200, body)
        word = json.loads(body)["password"]
        basic = "Basic " + base64.b64encode(b"orvel:" + word.encode()).decode()
        status, _, body = self.svc.request("POST", "/api/service/stop", {"Authorization": basic})
        self.assertEqual((status, body), (403, b""))
        status, _, _ = self.svc.request("POST", "/api/service/stop")
        self.assertEqual(status, 401)
        self.assertIsNone(self.svc.proc.poll())

    def test_socket_says_hello_first_and_answers_by_id(self):
        async def talk():
            async with websockets.connect(self.svc.ws_url(), extra_headers=self.svc.local_headers(),
                                          max_size=None) as ws:
                hello = json.loads(await ws.recv())
                self.assertEqual(hello["type"], "hello")
                self.assertEqual(hello["protocol"], 1)
                self.assertTrue(hello["local"])
                await ws.send(json.dumps({"id": 7, "command": "Directory"}))
                await ws.send(json.dumps({"id": 8, "command": {"NoSuchCommand": 1}}))
                replies = {}
                while len(replies) < 2:
                    frame = json.loads(await asyncio.wait_for(ws.recv(), 30))
                    if frame["type"] == "reply":
                        replies[frame["id"]] = frame["result"]
                self.assertIn("ok", replies[7])
                self.assertEqual(replies[8], {"err": "Invalid"})
                await ws.send("not json at all")
                with self.assertRaises(websockets.ConnectionClosed) as closed:
                    while True:
                        await asyncio.wait_for(ws.recv(), 30)
                self.assertEqual(closed.exception.code, 1003)
        asyncio.run(talk())

    def test_socket_refusals(self):
        status, _, _ = self.svc.request("GET", "/api/connect")
        self.assertEqual(status, 426)

        async def refused():
            with self.assertRaises(websockets.InvalidStatusCode) as no:
                async with websockets.connect(self.svc.ws_url()):
                    pass
            self.assertEqual(no.exception.status_code, 401)

            async with websockets.connect(self.svc.ws_url(), extra_headers=self.svc.local_headers()) as ws:
                await ws.recv()
                await ws.send(b"\x00binary")
                with self.assertRaises(websockets.ConnectionClosed) as closed:
                    while True:
                        await asyncio.wait_for(ws.recv(), 30)
                self.assertEqual(closed.exception.code, 1003)
        asyncio.run(refused())

    def test_events_stream_hello_first(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=30)
        conn.request("GET", "/api/events", headers=self.svc.local_headers())
        answer = conn.getresponse()
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.getheader("content-type"), "text/event-stream")
        event = b""
        while not event.endswith(b"\n\n"):
            event += answer.read(1)
        self.assertTrue(event.startswith(b"data: "), event)
        self.assertEqual(json.loads(event[len("data: "):])["type"], "hello")
        conn.close()

    def test_a_principals_streams_are_bounded_and_freed_when_a_reader_goes(self):
        status, _, body = self.svc.request("GET", "/api/password", local=True)
        self.assertEqual(status, 200, body)
        word = json.loads(body)["password"]
        basic = "Basic " + base64.b64encode(b"orvel:" + word.encode()).decode()

        def open_stream():
            s = socket.create_connection(("127.0.0.1", self.svc.port), 30)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n\r\n"
                      % (self.svc.port, basic.encode()))
            got = b""
            while b"\r\n\r\n" not in got:
                part = s.recv(4096)
                if not part:
                    break
                got += part
            head = got.split(b"\r\n\r\n", 1)[0].lower()
            return s, int(got.split(b" ", 2)[1]), head

        streams = []
        try:
            for _ in range(8):
                s, status, _ = open_stream()
                streams.append(s)
                self.assertEqual(status, 200)
            # The ninth of one principal is refused, an event stream or a socket.
            s, status, head = open_stream()
            s.close()
            self.assertEqual(status, 503)
            self.assertIn(b"content-length: 0", head)

            async def ninth_socket():
                with self.assertRaises(websockets.InvalidStatusCode) as no:
                    async with websockets.connect(self.svc.ws_url(), extra_headers={"Authorization": basic}):
                        pass
                self.assertEqual(no.exception.status_code, 503)
            asyncio.run(ninth_socket())

            # A reader that goes is let go of at once: the service ends its
            # stream and closes, with nothing more to write, and the next
            # stream of the same principal is taken.
            gone = streams.pop(0)
            gone.shutdown(socket.SHUT_WR)
            # Well within the 15 s before a keep-alive would be written.
            gone.settimeout(10)
            try:
                while gone.recv(4096):
                    pass
            except socket.timeout:
                self.fail("the service kept the stream of a reader that had gone")
            gone.close()
            s, status, _ = open_stream()
            streams.append(s)
            self.assertEqual(status, 200)
        finally:
            for s in streams:
                s.close()

    def test_bounded_input(self):
        # A header section over the connection's read buffer.
        with socket.create_connection(("127.0.0.1", self.svc.port), 10) as s:
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Big: %s\r\n\r\n"
                      % (self.svc.port, b"a" * 70000))
            head = s.recv(200)
        self.assertRegex(head, rb"^HTTP/1\.1 4(31|14|00) ")
        # A command body over its limit is refused before it is read whole.
        status, _, _ = self.svc.request("POST", "/api/command", {"Content-Length": str(40 * 1024 * 1024)},
                                        local=True, body=None)
        self.assertIn(status, (413, 400, 408))

    def test_many_clients_each_answered_once(self):
        # Live streams are bounded (64 at once); every client that got in has
        # each of its requests answered exactly once.
        clients, each = 60, 10

        async def client(n):
            async with websockets.connect(self.svc.ws_url(), extra_headers=self.svc.local_headers(),
                                          max_size=None) as ws:
                first = json.loads(await ws.recv())
                assert first["type"] == "hello"
                for i in range(each):
                    await ws.send(json.dumps({"id": i, "command": "Directory"}))
                seen = []
                while len(seen) < each:
                    frame = json.loads(await asyncio.wait_for(ws.recv(), 60))
                    if frame["type"] == "reply":
                        seen.append(frame["id"])
                return sorted(seen)

        async def all_of_them():
            return await asyncio.gather(*(client(n) for n in range(clients)))
        results = asyncio.run(all_of_them())
        for r in results:
            self.assertEqual(r, list(range(each)))


class Lifecycle(unittest.TestCase):
    """Each test starts and stops services of its own."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.profile = demo_profile(self.scratch.name)

    def tearDown(self):
        self.scratch.cleanup()

    def test_service_stop_stops_in_order(self):
        svc = Service(PROGRAM, self.profile).start()
        out = cli(self.profile, "service", "status")
        self.assertTrue(out.stdout.startswith("running pid=%d" % svc.proc.pid), out.stdout + out.stderr)
        out = cli(self.profile, "service", "stop")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(svc.wait(30), 0)
        self.assertIn("orvel: stopping (stop requested)", svc.lines)
        self.assertFalse(os.path.exists(svc.registration_path()))

    def test_sigterm_and_a_killed_service(self):
        svc = Service(PROGRAM, self.profile).start()
        svc.proc.kill()
        svc.proc.wait(30)
        self.assertTrue(os.path.exists(svc.registration_path()))  # left behind
        again = Service(PROGRAM, self.profile).start()
        self.assertNotEqual(again.registration["id"], svc.registration["id"])
        status, _, body = again.request("POST", "/api/command", body={"command": "Directory"}, local=True)
        self.assertEqual(status, 200)
        self.assertEqual(len(json.loads(body)["answer"]["Directory"]["accounts"]), 5)
        self.assertEqual(again.signal(signal.SIGTERM), 0)
        self.assertIn("orvel: stopping (SIGTERM)", again.lines)
        self.assertFalse(os.path.exists(again.registration_path()))

    def test_a_lost_registration_stops_the_service(self):
        svc = Service(PROGRAM, self.profile).start()
        os.remove(svc.registration_path())
        self.assertEqual(svc.wait(30), 0)
        self.assertIn("orvel: stopping (the registration is no longer ours)", svc.lines)

    def test_a_profile_held_by_another_writer_ends_the_service_with_75(self):
        # Another writer holds the profile's owner lock, as a running engine does.
        with open(os.path.join(self.profile, "owner.lock"), "a+") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            svc = Service(PROGRAM, self.profile).start()
            self.assertEqual(svc.wait(60), 75)
        self.assertIn("orvel: stopping (the profile is open in another writer)", svc.lines)
        self.assertFalse(os.path.exists(svc.registration_path()))

    def test_a_second_service_is_refused(self):
        with Service(PROGRAM, self.profile) as first:
            second = subprocess.run([PROGRAM, "--profile", self.profile, "serve"], capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual(second.returncode, 76)
            self.assertIn("orvel: another service has this profile", second.stderr)
            self.assertEqual(first.read_registration()["id"], first.registration["id"])


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
