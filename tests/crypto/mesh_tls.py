#!/usr/bin/python3
"""Checks the mesh TLS certificates of servers with Python's cryptography
package rather than the code that made them.

Reads lines from standard input:
  <key text> <base64url DER certificate>
and answers one line for each on standard output: "good", or "bad" and what
differs from the certificate's fixed form. Base64url is unpadded."""

import base64
import datetime
import hashlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID, SignatureAlgorithmOID


def decode(text: str) -> bytes:
    if "=" in text:
        raise ValueError("padded")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def faults(point: bytes, der: bytes):
    cert = x509.load_der_x509_certificate(der)
    if len(der) > 2048:
        yield "longer than 2048 bytes"
    if cert.public_bytes(serialization.Encoding.DER) != der:
        yield "not in DER"
    if cert.version != x509.Version.v3:
        yield "not version 3"
    digest = bytearray(hashlib.sha256(point).digest()[:20])
    digest[0] &= 0x7F
    if cert.serial_number != int.from_bytes(digest, "big"):
        yield "serial number"
    if cert.signature_algorithm_oid != SignatureAlgorithmOID.ECDSA_WITH_SHA256:
        yield "signature algorithm"
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "orvel")])
    if cert.subject != name or cert.issuer != name:
        yield "names"
    if cert.not_valid_before != datetime.datetime(1975, 1, 1):
        yield "not before"
    if cert.not_valid_after != datetime.datetime(4096, 1, 1):
        yield "not after"
    if len(cert.extensions) != 0:
        yield "extensions"
    key = cert.public_key()
    if not isinstance(key, ec.EllipticCurvePublicKey) or not isinstance(key.curve, ec.SECP256R1):
        yield "not a P-256 key"
        return
    if key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint) != point:
        yield "another key"
    try:
        key.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(hashes.SHA256()))
    except Exception:
        yield "signature"


def main() -> int:
    for line in sys.stdin.read().splitlines():
        key_text, cert_text = line.split(" ")
        found = list(faults(decode(key_text), decode(cert_text)))
        print("good" if not found else "bad: " + ", ".join(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
