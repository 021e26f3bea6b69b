#!/usr/bin/env python3
"""The peer listeners of three computers, each `orvelctl serve` on a profile
of its own in a network namespace of tests/servers/mesh_net.sh, reached from
the other computers with Python's own TLS client.

Each server founds a mesh of its own; pairing a device with a key makes its
listener wanted. Its certificate is then fetched from another computer and
pinned only when its key is the server's mesh key as the server's mesh.json
records it; every later handshake verifies the server against that pinned
certificate alone.

    tests/servers/mesh_net.sh run tests/e2e/mesh_listener_test.py ORVELCTL
"""
import base64
import datetime
import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
from mesh_computers import Computer, inside, namespace  # noqa: E402

PROGRAM = None
PORT = 49741  # the first port of the listener's range
PROOF_TAG = "orvel-pair-proof-v01"  # what a device's pairing proof starts with

def encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def point(public_key) -> bytes:
    return public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


class Server(Computer):
    """`orvelctl serve` on computer N, on a profile with the demonstration
    mailbox."""

    def __init__(self, scratch, n):
        self.n = n
        home = os.path.join(scratch, f"home{n}")
        os.makedirs(home)
        super().__init__(PROGRAM, scratch, n, env={"HOME": home})
        subprocess.run([PROGRAM, "--profile", self.profile, "demo", "init", "--seed", "7", "--at",
                        "2024-03-01T09:30:00Z", "--scale", "1"], check=True, capture_output=True, timeout=120,
                       env=self.env)
        self.start()

    def ask(self, method, path, body=None, headers=None):
        """A request to the service's loopback door, on its own computer."""
        if isinstance(body, str):
            body = body.encode()
        status, _, data = self.request(method, path, headers=headers, body=body)
        return status, data

    def mesh_key(self) -> bytes:
        """This server's key, from its own membership list in mesh.json."""
        with open(os.path.join(self.profile, "mesh.json")) as f:
            document = json.loads(decode(json.load(f)["list"]))
        servers = [s["body"] for s in document["servers"]]
        self_id = [s for s in servers if s["id"] == s["added_by"]]
        key = decode(self_id[0]["key"])
        assert "s_" + hashlib.sha256(key).hexdigest()[:16] == self_id[0]["id"]
        return key

    def pair_device(self):
        """A device paired by its key, which makes the listener wanted."""
        status, body = self.ask("POST", "/api/pair", headers={"Authorization": "Bearer " + self.secret})
        assert status == 200, (status, body)
        code = json.loads(body)["code"]
        device = ec.generate_private_key(ec.SECP256R1())
        server_id = "s_" + hashlib.sha256(self.mesh_key()).hexdigest()[:16]
        host = f"127.0.0.1:{self.port}"
        proof = "\n".join([PROOF_TAG, server_id, code, host]).encode()
        request = {"device": "phone", "key": encode(point(device.public_key())),
                   "signature": encode(device.sign(proof, ec.ECDSA(hashes.SHA256())))}
        status, body = self.ask("POST", f"/auth/connect/{code}", body=json.dumps(request),
                                headers={"Content-Type": "application/json", "Host": host})
        assert status == 200, (status, body)
        return json.loads(body)["token"]


def reachable(computer, address, timeout=2.0):
    """Whether a TCP connection from the computer to the listener opens."""
    with inside(namespace(computer)):
        s = socket.socket()
    s.settimeout(timeout)
    try:
        s.connect((address, PORT))
        return True
    except OSError:
        return False
    finally:
        s.close()


def fetched_certificate(computer, address) -> bytes:
    """The certificate the listener presents, taken before it is trusted."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with inside(namespace(computer)):
        raw = socket.create_connection((address, PORT), timeout=10)
    with context.wrap_socket(raw) as tls:
        return tls.getpeercert(binary_form=True)


def own_certificate():
    """A P-256 key and self-signed certificate of a computer of no mesh."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "stranger")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    return key, cert


class PinnedPeer:
    """Requests to a listener over TLS 1.3, verified against one pinned
    certificate, optionally presenting a certificate of our own."""

    def __init__(self, computer, address, der, client=None, scratch=None):
        self.computer, self.address = computer, address
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_3
        # The certificate names no host: the pinned certificate is the check.
        self.context.check_hostname = False
        self.context.load_verify_locations(cadata=ssl.DER_cert_to_PEM_cert(der))
        self.context.set_alpn_protocols(["http/1.1"])
        if client:
            key, cert = client
            path = os.path.join(scratch, f"client{id(self)}.pem")
            with open(path, "wb") as f:
                f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
                f.write(cert.public_bytes(serialization.Encoding.PEM))
            self.context.load_cert_chain(path)

    def ask(self, method, path, body=b"", headers=None):
        conn = http.client.HTTPSConnection(self.address, PORT, context=self.context, timeout=10)
        with inside(namespace(self.computer)):
            conn.connect()
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        data = answer.read()
        conn.close()
        return answer.status, data


class PeerListeners(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.servers = []
        try:
            for n in range(1, int(os.environ["ORVEL_MESH_COUNT"]) + 1):
                cls.servers.append(Server(cls.scratch.name, n))
            cls.tokens = [s.pair_device() for s in cls.servers]
            # Each listener is bound once the device is in its list.
            deadline = time.monotonic() + 20
            for s in cls.servers:
                other = s.n % len(cls.servers) + 1
                while not reachable(other, s.address):
                    if time.monotonic() > deadline:
                        raise AssertionError(f"computer {s.n} does not listen")
                    time.sleep(0.2)
            cls.pinned = {}
            for s in cls.servers:
                other = s.n % len(cls.servers) + 1
                der = fetched_certificate(other, s.address)
                cls.pinned[s.n] = der
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for s in cls.servers:
            s.stop()
        cls.scratch.cleanup()

    def peer(self, computer, server, client=None):
        return PinnedPeer(computer, server.address, self.pinned[server.n], client, self.scratch.name)

    def test_each_listener_proves_its_mesh_key_to_every_other_computer(self):
        for s in self.servers:
            cert = x509.load_der_x509_certificate(self.pinned[s.n])
            self.assertEqual(point(cert.public_key()), s.mesh_key())
            for other in self.servers:
                if other is s:
                    continue
                with self.subTest(server=s.n, caller=other.n):
                    # Without a client certificate: heard, and refused as
                    # having proved no key.
                    status, body = self.peer(other.n, s).ask("POST", "/mesh/v1/list", b"x")
                    self.assertEqual((status, body), (401, b'{"error":"key"}'))

    def test_a_stranger_is_told_it_is_unknown_and_a_device_reaches_the_service(self):
        a, b = self.servers[0], self.servers[1]
        stranger = self.peer(b.n, a, own_certificate())
        self.assertEqual(stranger.ask("POST", "/mesh/v1/list", b"x", {"x-orvel-server": "s_0123456789abcdef"}),
                         (401, b'{"error":"unknown"}'))
        self.assertEqual(stranger.ask("GET", "/mesh/v1/list"), (404, b""))
        # Pinned to another server's certificate, the handshake fails.
        with self.assertRaises(ssl.SSLCertVerificationError):
            PinnedPeer(b.n, a.address, self.pinned[self.servers[2].n]).ask("POST", "/mesh/v1/list", b"x")
        device = self.peer(b.n, a)
        self.assertEqual(device.ask("GET", "/api/health", headers={"Authorization": "Bearer " + self.tokens[0]}),
                         (200, b'{"healthy":true}'))
        self.assertEqual(device.ask("GET", "/api/health"), (401, b'{"error":"unauthorized"}'))

    def test_a_cut_parts_two_computers_until_healed(self):
        script = os.environ["ORVEL_MESH_SCRIPT"]
        a, b, c = self.servers[:3]
        subprocess.run([script, "cut", str(a.n), str(b.n)], check=True)
        try:
            self.assertFalse(reachable(b.n, a.address))
            self.assertFalse(reachable(a.n, b.address))
            self.assertTrue(reachable(c.n, a.address))
        finally:
            subprocess.run([script, "heal", str(a.n), str(b.n)], check=True)
        self.assertTrue(reachable(b.n, a.address))
        status, _ = self.peer(b.n, a).ask("POST", "/mesh/v1/list", b"x")
        self.assertEqual(status, 401)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
