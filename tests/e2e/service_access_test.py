#!/usr/bin/env python3
"""Remote access, allowed hosts, the password, sign-in and the device list of
a running service, end to end: `orvelctl serve` on a temporary profile, found
only through its service.json, and asked with Python's http.client alone.

    tests/e2e/service_access_test.py ORVELCTL
"""
import base64
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

ORVELCTL = None


class Service:
    def __init__(self, orvelctl, profile):
        self.profile = profile
        self.process = subprocess.Popen([orvelctl, "--profile", profile, "serve"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        registration = os.path.join(profile, "service.json")
        for _ in range(400):
            if os.path.exists(registration):
                break
            if self.process.poll() is not None:
                raise RuntimeError("serve ended before it registered")
            time.sleep(0.05)
        with open(registration) as f:
            found = json.load(f)
        self.secret = found["secret"]
        self.port = int(found["url"].rsplit(":", 1)[1])
        self.origin = "http://127.0.0.1:%d" % self.port

    def ask(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        sent = dict(headers or {})
        data = None
        if body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            sent.setdefault("Content-Type", "application/json")
        connection.request(method, path, body=data, headers=sent)
        answer = connection.getresponse()
        text = answer.read()
        connection.close()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, text

    def local(self, method, path, body=None):
        return self.ask(method, path, body, {"Authorization": "Bearer " + self.secret})

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


class ServiceAccess(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.service = Service(ORVELCTL, os.path.join(cls.scratch.name, "P"))

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.scratch.cleanup()

    def password(self):
        status, _, body = self.service.local("GET", "/api/password")
        self.assertEqual(status, 200)
        shown = json.loads(body)
        self.assertEqual(shown["username"], "orvel")
        return shown["password"]

    def test_remote_and_hosts(self):
        s = self.service
        status, _, body = s.local("GET", "/api/remote")
        self.assertEqual(status, 200)
        self.assertEqual(list(json.loads(body)), ["enabled", "state", "url", "reason"])
        self.assertEqual(s.local("PUT", "/api/remote", {})[0], 400)
        status, _, body = s.local("PUT", "/api/hosts", {"hosts": [" Mail.Example.COM", "mail.example.com"]})
        self.assertEqual((status, json.loads(body)), (200, {"hosts": ["mail.example.com"]}))
        status, _, body = s.local("PUT", "/api/hosts", {"hosts": ["localhost"]})
        self.assertEqual((status, json.loads(body)), (400, {"error": "not a host name"}))
        status, _, body = s.local("PUT", "/api/hosts", {"hosts": []})
        self.assertEqual((status, body), (200, b'{"hosts":[]}'))

    def test_sign_in_list_and_sign_out(self):
        s = self.service
        password = self.password()
        status, _, body = s.ask("POST", "/auth/login", {"username": "orvel", "password": password},
                                {"User-Agent": "Mozilla/5.0 Firefox/120.0"})
        self.assertEqual(status, 200)
        signed = json.loads(body)
        self.assertEqual(signed["device"]["name"], "Firefox")
        bearer = {"Authorization": "Bearer " + signed["token"]}
        status, _, body = s.ask("GET", "/api/devices", headers=bearer)
        self.assertEqual(status, 200)
        rows = json.loads(body)
        self.assertEqual([r["id"] for r in rows if r["current"]], [signed["device"]["id"]])

        # A browser's form post gets a loopback cookie.
        form = "username=orvel&password=" + password
        status, headers, _ = s.ask("POST", "/auth/login", form,
                                   {"Content-Type": "application/x-www-form-urlencoded", "Accept": "text/html",
                                    "Origin": s.origin})
        self.assertEqual(status, 303)
        cookie = headers["set-cookie"]
        self.assertTrue(cookie.startswith("orvel_session_%d=" % s.port))
        self.assertTrue(cookie.endswith("; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400"))
        status, _, _ = s.ask("POST", "/auth/login", form,
                             {"Content-Type": "application/x-www-form-urlencoded", "Sec-Fetch-Site": "cross-site"})
        self.assertEqual(status, 403)

        status, headers, _ = s.ask("POST", "/auth/logout", headers=bearer)
        self.assertEqual(status, 204)
        self.assertTrue(headers["set-cookie"].endswith("=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"))
        self.assertEqual(s.ask("GET", "/api/devices", headers=bearer)[0], 401)
        self.assertEqual(s.local("DELETE", "/api/devices/0123456789abcdef")[0], 404)

    def test_a_device_id_may_come_percent_encoded(self):
        s = self.service
        status, _, body = s.ask("POST", "/auth/login", {"username": "orvel", "password": self.password(),
                                                         "device": "Encoded"})
        self.assertEqual(status, 200)
        device = json.loads(body)["device"]["id"]
        # Every byte escaped, as some clients send a path segment.
        encoded = "".join("%%%02X" % b for b in device.encode())
        self.assertEqual(s.local("DELETE", "/api/devices/" + encoded)[0], 204)
        status, _, body = s.local("GET", "/api/devices")
        self.assertNotIn(device, [r["id"] for r in json.loads(body)])
        # A segment that does not decode is refused before anything is looked up.
        for bad in ("%", "%4", "%zz", "%C3"):
            status, _, body = s.local("DELETE", "/api/devices/" + bad)
            self.assertEqual((status, body), (400, b""), bad)

    def test_new_password_signs_everyone_out(self):
        s = self.service
        old = self.password()
        basic = "Basic " + base64.b64encode(("orvel:" + old).encode()).decode()
        self.assertEqual(s.ask("GET", "/api/devices", headers={"Authorization": basic})[0], 200)
        self.assertEqual(s.local("POST", "/api/password", {"password": "mine"})[0], 400)
        status, _, body = s.local("POST", "/api/password", b"")
        self.assertEqual(status, 200)
        new = json.loads(body)["password"]
        self.assertNotEqual(new, old)
        self.assertEqual(self.password(), new)
        self.assertEqual(s.ask("GET", "/api/devices", headers={"Authorization": basic})[0], 401)


if __name__ == "__main__":
    ORVELCTL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
