#!/usr/bin/env python3
"""Device keys through a running service, as a device of its own would use
them: `orvelctl serve` on a fresh profile, reached only through its
service.json with Python's http.client, and a P-256 device key made and
used by the `cryptography` package. The device pairs with a code, registers
its key with the token it got, then trades signed challenges for sessions.

    tests/e2e/service_device_keys_test.py ORVELCTL
"""
import base64
import hashlib
import json
import os
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
from service import Service  # noqa: E402

PROGRAM = None

# The first lines of the texts a device signs.
SESSION_TAG = "orvel-device-session-v1"
CLAIM_TAG = "orvel-key-claim-v01"
UNAUTHORIZED = {"error": "unauthorized"}


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Device:
    """A device's key pair; its id is the start of the key's SHA-256."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        point = self.key.public_key().public_bytes(serialization.Encoding.X962,
                                                   serialization.PublicFormat.UncompressedPoint)
        self.text = b64(point)
        self.id = hashlib.sha256(point).hexdigest()[:16]

    def sign(self, *lines):
        return b64(self.key.sign("\n".join(lines).encode(), ec.ECDSA(hashes.SHA256())))


class DeviceKeys(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.profile = os.path.join(self.scratch.name, "profile")
        self.svc = Service(PROGRAM, self.profile).start()

    def tearDown(self):
        self.svc.__exit__(None, None, None)
        self.scratch.cleanup()

    def host(self):
        return f"127.0.0.1:{self.svc.port}"

    def post(self, path, body, token=None, local=False):
        headers = {"Authorization": "Bearer " + token} if token else {}
        status, _, data = self.svc.request("POST", path, headers=headers, body=body, local=local)
        return status, json.loads(data) if data else None

    def signed_in(self, token):
        return self.svc.request("GET", "/api/info", headers={"Authorization": "Bearer " + token})[0] == 200

    def server(self):
        status, _, data = self.svc.request("GET", "/api/mesh", local=True)
        self.assertEqual(status, 200, data)
        return json.loads(data)["self"]

    def paired(self):
        """A program paired with a code: its token and record id."""
        status, answer = self.post("/api/pair", {}, local=True)
        self.assertEqual(status, 200, answer)
        status, session = self.post(f"/auth/connect/{answer['code']}", {"device": "Phone"})
        self.assertEqual(status, 200, session)
        return session["token"], session["device"]["id"]

    def challenge(self, device):
        status, answer = self.post("/auth/key/challenge", {"device": device})
        self.assertEqual(status, 200, answer)
        return answer

    def session(self, device, nonce, signature):
        return self.post("/auth/key/session", {"device": device, "nonce": nonce, "signature": signature})

    def test_a_registered_key_opens_sessions_by_challenge(self):
        server = self.server()
        token, record = self.paired()
        phone = Device()

        status, refused = self.post("/api/devices/key", {"key": phone.text})
        self.assertEqual((status, refused), (401, UNAUTHORIZED))
        status, refused = self.post("/api/devices/key", {"key": phone.text}, token=token)
        self.assertEqual((status, refused), (401, {"error": "signature"}))
        claim = phone.sign(CLAIM_TAG, server, record, self.host())
        status, registered = self.post("/api/devices/key", {"key": phone.text, "signature": claim}, token=token)
        self.assertEqual(status, 200, registered)
        self.assertEqual(list(registered), ["token", "expires", "device"])
        self.assertEqual(registered["device"]["id"], phone.id)
        self.assertEqual(registered["device"]["kind"], "token")
        self.assertTrue(self.signed_in(registered["token"]))
        # The record moved to the key's id, its old token with it.
        self.assertFalse(self.signed_in(token))

        status, unknown = self.post("/auth/key/challenge", {"device": Device().id})
        self.assertEqual((status, unknown), (401, UNAUTHORIZED))
        status, unknown = self.post("/auth/key/challenge", {"device": phone.id.upper() + "A"})
        self.assertEqual((status, unknown), (401, UNAUTHORIZED))

        challenge = self.challenge(phone.id)
        self.assertEqual(list(challenge), ["nonce", "server", "expires_in"])
        self.assertEqual(len(challenge["nonce"]), 43)
        self.assertEqual(challenge["server"], server)
        self.assertEqual(challenge["expires_in"], 60)
        nonce = challenge["nonce"]
        signature = phone.sign(SESSION_TAG, server, nonce, self.host())
        status, session = self.session(phone.id, nonce, signature)
        self.assertEqual(status, 200, session)
        self.assertEqual(list(session), ["token", "expires", "device"])
        self.assertEqual(session["device"]["id"], phone.id)
        self.assertEqual(session["device"]["name"], "Phone")
        self.assertEqual(session["device"]["kind"], "token")
        self.assertTrue(self.signed_in(session["token"]))

        # The same request again: its nonce is spent.
        self.assertEqual(self.session(phone.id, nonce, signature), (401, UNAUTHORIZED))

        # A proof for another host is refused and spends nothing.
        nonce = self.challenge(phone.id)["nonce"]
        elsewhere = phone.sign(SESSION_TAG, server, nonce, "127.0.0.1:1")
        self.assertEqual(self.session(phone.id, nonce, elsewhere), (401, UNAUTHORIZED))
        self.assertEqual(self.session(phone.id, nonce + "=", phone.sign(SESSION_TAG, server, nonce + "=",
                                                                        self.host()))[0], 401)
        status, session = self.session(phone.id, nonce, phone.sign(SESSION_TAG, server, nonce, self.host()))
        self.assertEqual(status, 200, session)

    def test_a_restart_voids_the_nonces_given_before_it(self):
        server = self.server()
        token, record = self.paired()
        phone = Device()
        claim = phone.sign(CLAIM_TAG, server, record, self.host())
        status, _ = self.post("/api/devices/key", {"key": phone.text, "signature": claim}, token=token)
        self.assertEqual(status, 200)
        nonce = self.challenge(phone.id)["nonce"]

        self.svc.signal()
        self.svc = Service(PROGRAM, self.profile).start()
        self.assertEqual(self.server(), server)
        signature = phone.sign(SESSION_TAG, server, nonce, self.host())
        self.assertEqual(self.session(phone.id, nonce, signature), (401, UNAUTHORIZED))
        nonce = self.challenge(phone.id)["nonce"]
        status, session = self.session(phone.id, nonce, phone.sign(SESSION_TAG, server, nonce, self.host()))
        self.assertEqual(status, 200, session)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
