#!/usr/bin/python3
"""The other side of the mesh's key and signature forms, written with Python's
cryptography package rather than the code under test.

Reads lines from standard input:
  key <key text>                   the server's public key
  pkcs8 <base64url>                its PKCS#8 document
  signed <base64url message> <base64url DER signature>
and answers on standard output:
  signed good|bad                  one for each signed line, in order
  id <server id>                   of the key read
  pkcs8 match|mismatch             whether the document holds that key
  key <key text>                   a key of its own
  pkcs8 <base64url>                and its PKCS#8 document
  signed <base64url message> <base64url DER signature>
  raw <base64url message> <base64url r||s signature>
  cert <base64url DER>             a P-256 certificate of its own key
  cert384 <base64url DER>          a certificate of a P-384 key
Base64url here is unpadded, the form the keys are written in."""

import base64
import datetime
import hashlib
import sys

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID


def encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def decode(text: str) -> bytes:
    if "=" in text:
        raise ValueError("padded")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def point(public_key) -> bytes:
    return public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def certificate(key, name: str) -> bytes:
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    built = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now)
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    return built.public_bytes(serialization.Encoding.DER)


def main() -> int:
    theirs = None
    theirs_pkcs8 = None
    out = []
    for line in sys.stdin.read().splitlines():
        word, *rest = line.split(" ")
        if word == "key":
            raw = decode(rest[0])
            assert len(rest[0]) == 87 and len(raw) == 65 and raw[0] == 4, "not a key text"
            theirs = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), raw)
        elif word == "pkcs8":
            theirs_pkcs8 = decode(rest[0])
        elif word == "signed":
            message, signature = decode(rest[0]), decode(rest[1])
            try:
                theirs.verify(signature, message, ec.ECDSA(hashes.SHA256()))
                out.append("signed good")
            except (InvalidSignature, ValueError):
                out.append("signed bad")
    raw = point(theirs)
    out.append("id s_" + hashlib.sha256(raw).hexdigest()[:16])
    loaded = serialization.load_der_private_key(theirs_pkcs8, password=None)
    same = isinstance(loaded, ec.EllipticCurvePrivateKey) and point(loaded.public_key()) == raw
    out.append("pkcs8 " + ("match" if same else "mismatch"))

    mine = ec.generate_private_key(ec.SECP256R1())
    out.append("key " + encode(point(mine.public_key())))
    out.append("pkcs8 " + encode(mine.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                                    serialization.NoEncryption())))
    for message in (b"orvel\nfrom python\n127.0.0.1:8443", b"", bytes(range(256))):
        signature = mine.sign(message, ec.ECDSA(hashes.SHA256()))
        out.append("signed " + encode(message) + " " + encode(signature))
    r, s = decode_dss_signature(mine.sign(b"fixed width", ec.ECDSA(hashes.SHA256())))
    out.append("raw " + encode(b"fixed width") + " " + encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")))
    out.append("cert " + encode(certificate(mine, "orvel peer")))
    out.append("cert384 " + encode(certificate(ec.generate_private_key(ec.SECP384R1()), "orvel peer 384")))
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
