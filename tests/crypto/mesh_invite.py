#!/usr/bin/python3
"""The other side of the mesh's invitation links, written with Python's own
base64, json and hashlib and the cryptography package rather than the code
under test.

Reads one line from standard input:
  link <invitation link>
and answers on standard output:
  read <member names, comma-separated> <server id of the key: good|bad> <key on the curve: good|bad>
  link <an invitation link of its own, from a fresh key that founded its mesh>"""

import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

PREFIX = "orvel://join/"


def encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def decode(text: str) -> bytes:
    if "=" in text:
        raise ValueError("padded")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main() -> int:
    word, link = sys.stdin.read().strip().split(" ")
    assert word == "link" and link.startswith(PREFIX)
    wire = json.loads(decode(link[len(PREFIX):]))
    server = wire["server"]
    raw = decode(server["key"])
    digits = hashlib.sha256(raw).digest()[:8].hex()
    try:
        ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), raw)
        on_curve = "good"
    except ValueError:
        on_curve = "bad"
    print("read", ",".join(wire), "good" if server["id"] == "s_" + digits else "bad", on_curve)

    point = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    ours = hashlib.sha256(point).digest()[:8].hex()
    facts = {"counter": 1, "name": "Python", "addresses": ["10.1.2.3:49741"], "version": "3", "protocol": 1}
    invite = {"v": 1, "mesh": "m_" + ours,
              "server": {"id": "s_" + ours, "name": "Python", "kind": "portable", "key": encode(point),
                         "added_by": "s_" + ours, "added_ms": 1767225600000, "facts": facts},
              "addresses": ["https://python.example.org:8443/join"], "code": "Py-code_1", "expires_s": 2000000000}
    print("link", PREFIX + encode(json.dumps(invite, separators=(",", ":")).encode()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
