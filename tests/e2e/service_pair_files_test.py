#!/usr/bin/env python3
"""Pairing codes, uploads and the image route through a running service:
`orvelctl serve` on a demonstration profile, reached only through its
`service.json`, with Python's own HTTP client.

    tests/e2e/service_pair_files_test.py ORVELCTL
"""
import base64
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

PROGRAM = None


class Service:
    """`orvelctl serve` on a fresh demonstration profile."""

    def __init__(self, scratch):
        self.profile = os.path.join(scratch, "profile")
        subprocess.run([PROGRAM, "--profile", self.profile, "demo", "init", "--seed", "7", "--at",
                        "2024-03-01T09:30:00Z", "--scale", "1"], check=True, capture_output=True, timeout=120)
        self.process = subprocess.Popen([PROGRAM, "--profile", self.profile, "serve"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        path = os.path.join(self.profile, "service.json")
        deadline = time.monotonic() + 60
        while not os.path.exists(path):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the service did not register: " + self.process.stderr.read().decode())
            time.sleep(0.05)
        with open(path) as f:
            registration = json.load(f)
        self.port = urllib.parse.urlsplit(registration["url"]).port
        self.secret = registration["secret"]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)

    def ask(self, method, path, body=None, headers=None, local=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = dict(headers or {})
        if local:
            h["Authorization"] = "Bearer " + self.secret
        # A chunked body is framed by the client only when asked to.
        conn.request(method, path, body=body, headers=h, encode_chunked="Transfer-Encoding" in h)
        answer = conn.getresponse()
        data = answer.read()
        conn.close()
        return answer.status, dict(answer.getheaders()), data


class PairAndFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.service = Service(cls.scratch.name)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.scratch.cleanup()

    def test_an_upload_is_fetched_once(self):
        s = self.service
        name = urllib.parse.quote('Résumé "final".pdf')
        status, _, body = s.ask("POST", f"/api/files?name={name}&mime=IMAGE/PNG", body=b"\x89PNG bytes")
        self.assertEqual(status, 200)
        file_id = json.loads(body)["id"]
        self.assertRegex(file_id, r"^[0-9a-f]{32}$")
        status, headers, _ = s.ask("HEAD", f"/api/files/{file_id}")
        self.assertEqual((status, headers.get("Allow")), (405, "GET"))
        status, headers, body = s.ask("GET", f"/api/files/{file_id}")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"\x89PNG bytes")
        self.assertEqual(headers["Content-Type"], "image/png")
        self.assertEqual(headers["Content-Disposition"],
                         "attachment; filename=\"R_sum_ _final_.pdf\"; "
                         "filename*=UTF-8''R%C3%A9sum%C3%A9%20%22final%22.pdf")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(headers["Content-Security-Policy"], "default-src 'none'; sandbox")
        self.assertEqual(headers["Cache-Control"], "no-store")
        self.assertEqual(s.ask("GET", f"/api/files/{file_id}")[0], 404)

    def test_path_segments_are_percent_decoded_once(self):
        s = self.service

        def escaped(text):
            return "".join("%%%02X" % b for b in text.encode())

        status, _, body = s.ask("POST", "/api/files?name=a.txt&mime=text/plain", body=b"kept")
        self.assertEqual(status, 200)
        file_id = json.loads(body)["id"]
        status, _, body = s.ask("GET", "/api/files/" + escaped(file_id))
        self.assertEqual((status, body), (200, b"kept"))
        # An escaped '%' is decoded once: "%2541" names "%41", not "A".
        self.assertEqual(s.ask("GET", "/api/files/%2541")[0], 404)
        # An escaped slash stays inside the one segment it was sent in.
        self.assertEqual(s.ask("GET", "/api/files/a%2Fb")[0], 404)
        # A segment that does not decode to text is refused before the
        # handler, credentials or not.
        for bad in ("%", "%4", "%zz", "%C3", "%FF%FE"):
            for local in (True, False):
                status, _, body = s.ask("GET", "/api/files/" + bad, local=local)
                self.assertEqual((status, body), (400, b""), (bad, local))

        # A pairing code, escaped, names the same code: the page offers the
        # form and the code connects.
        status, _, body = s.ask("POST", "/api/pair", body=b"{}", headers={"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        code = json.loads(body)["code"]
        status, _, page = s.ask("GET", "/auth/connect/" + escaped(code), local=False)
        self.assertEqual(status, 200)
        self.assertIn(f'action="/auth/connect/{code}"'.encode(), page)
        status, _, body = s.ask("POST", "/auth/connect/" + escaped(code), body=b'{"device":"Escaped"}',
                                local=False, headers={"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        self.assertIn("token", json.loads(body))
        self.assertEqual(s.ask("POST", "/auth/connect/%zz", body=b"{}", local=False,
                               headers={"Content-Type": "application/json"})[0], 400)

    def test_upload_refusals(self):
        s = self.service
        self.assertEqual(s.ask("POST", "/api/files?name=a.txt", body=b"x")[0], 400)
        status, _, body = s.ask("POST", "/api/files?name=a&mime=", body=b"x", local=False)
        self.assertEqual((status, json.loads(body)), (401, {"error": "unauthorized"}))
        # An undeclared length is read under a permit and still taken.
        status, _, _ = s.ask("POST", "/api/files?name=a&mime=", body=iter([b"a" * 1000, b"b" * 1000]),
                             headers={"Transfer-Encoding": "chunked"})
        self.assertEqual(status, 200)

    def test_a_code_pairs_one_program_once(self):
        s = self.service
        status, _, body = s.ask("POST", "/api/pair", body=b"{}", headers={"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertEqual(list(answer), ["code", "path", "urls", "expires_in"])
        code = answer["code"]
        self.assertEqual(answer["urls"], [f"http://127.0.0.1:{s.port}/auth/connect/{code}"])
        self.assertEqual(answer["expires_in"], 300)

        status, _, page = s.ask("GET", f"/auth/connect/{code}", local=False)
        self.assertEqual(status, 200)
        self.assertIn(f"/auth/connect/{code}".encode(), page)
        status, _, body = s.ask("POST", f"/auth/connect/{code}", body=b"", local=False,
                                headers={"Sec-Fetch-Site": "cross-site"})
        self.assertEqual((status, json.loads(body)), (403, {"error": "origin"}))

        status, _, body = s.ask("POST", f"/auth/connect/{code}", body=b'{"device":"Build robot"}', local=False,
                                headers={"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        token = json.loads(body)["token"]
        status, _, _ = s.ask("GET", "/api/info", local=False, headers={"Authorization": "Bearer " + token})
        self.assertEqual(status, 200)
        status, _, _ = s.ask("POST", f"/auth/connect/{code}", body=b"{}", local=False,
                             headers={"Content-Type": "application/json"})
        self.assertEqual(status, 410)

    def test_set_up_codes_are_for_the_local_application_alone(self):
        s = self.service
        status, _, body = s.ask("GET", "/api/password")
        self.assertEqual(status, 200)
        basic = "Basic " + base64.b64encode(("orvel:" + json.loads(body)["password"]).encode()).decode()
        status, _, _ = s.ask("POST", "/api/pair?setup=1", body=b"{}", local=False, headers={"Authorization": basic})
        self.assertEqual(status, 403)
        self.assertEqual(s.ask("POST", "/api/pair?setup=1", body=b"{}")[0], 200)
        self.assertEqual(s.ask("GET", "/auth/setup/short", local=False)[0], 404)

    def test_the_image_route_answers_404_for_what_is_no_picture(self):
        s = self.service
        for link in ("", "http://pictures.example.com/a.png", "https://127.0.0.1/a.png"):
            with self.subTest(link):
                status, _, body = s.ask("GET", "/api/image?url=" + urllib.parse.quote(link, safe=""))
                self.assertEqual((status, body), (404, b""))
        self.assertEqual(s.ask("GET", "/api/image?url=x", local=False)[0], 401)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
