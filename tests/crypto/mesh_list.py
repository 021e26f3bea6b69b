#!/usr/bin/python3
"""The other side of the mesh's membership list document, written with
Python's own json, base64 and hashlib and the cryptography package rather than
the code under test.

Reads one document from standard input and answers on standard output:
  checked <good|bad for each entry, comma-separated> <compact|loose>
      each entry verified under its signer's key over the signed text built
      here, in the order servers, devices, facts, removals, prefer; and
      whether the document is byte for byte its own compact form
  document <base64url of a document of its own> <base64url of its compact form>
      a fresh mesh: its founder, a device and the founder's facts, written
      with white space and body members in another order"""

import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

TAG = b"orvel-mesh-list-v01"
KINDS = (("servers", b"server", "added_by"), ("devices", b"device", "added_by"), ("facts", b"facts", "id"),
         ("removals", b"removal", "by"), ("prefer", b"prefer", "by"))


def encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def decode(text: str) -> bytes:
    if "=" in text or "+" in text or "/" in text:
        raise ValueError("not unpadded base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def signed_text(word: bytes, mesh: str, body: dict) -> bytes:
    return b"\n".join([TAG, word, mesh.encode(), compact(body).encode()])


def point(public_key) -> bytes:
    return public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def check(text: str) -> None:
    doc = json.loads(text)
    signers = {}
    for entry in doc["servers"]:
        signers.setdefault(entry["body"]["id"], entry["body"]["key"])
    for tomb in doc.get("tombstones", []):
        if tomb["id"].startswith("s_"):
            signers.setdefault(tomb["id"], tomb["key"])
    verdicts = []
    for member, word, signer in KINDS:
        for entry in doc[member]:
            key = signers.get(entry["body"][signer])
            verdict = "bad"
            if key is not None:
                public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), decode(key))
                try:
                    public.verify(decode(entry["sig"]), signed_text(word, doc["mesh"], entry["body"]),
                                  ec.ECDSA(hashes.SHA256()))
                    verdict = "good"
                except InvalidSignature:
                    pass
            verdicts.append(verdict)
    print("checked", ",".join(verdicts), "compact" if compact(doc) == text else "loose")


def own_document() -> None:
    founder = ec.generate_private_key(ec.SECP256R1())
    raw = point(founder.public_key())
    digits = hashlib.sha256(raw).digest()[:8].hex()
    sid, mesh = "s_" + digits, "m_" + digits
    phone = point(ec.generate_private_key(ec.SECP256R1()).public_key())
    bodies = {
        "servers": {"id": sid, "name": "Python", "kind": "portable", "key": encode(raw), "added_by": sid,
                    "added_ms": 1767225600000},
        "devices": {"id": hashlib.sha256(phone).digest()[:8].hex(), "name": "Phone", "key": encode(phone),
                    "added_by": sid, "added_ms": 1767225600001},
        "facts": {"id": sid, "counter": 1, "name": "Python \u00fc/\"\\", "addresses": ["10.1.2.3:49741"],
                  "version": "3", "protocol": 1},
    }
    words = {member: word for member, word, _ in KINDS}
    entries = {}
    for member, body in bodies.items():
        sig = founder.sign(signed_text(words[member], mesh, body), ec.ECDSA(hashes.SHA256()))
        entries[member] = (body, encode(sig))

    def document(reorder: bool) -> dict:
        doc = {"v": 1, "mesh": mesh}
        for member in ("servers", "devices", "facts", "removals", "prefer"):
            doc[member] = []
            if member in entries:
                body, sig = entries[member]
                if reorder:
                    body = dict(reversed(list(body.items())))
                doc[member].append({"body": body, "sig": sig})
        doc["tombstones"] = []
        return doc

    loose = json.dumps(document(True), indent=1, ensure_ascii=False)
    print("document", encode(loose.encode()), encode(compact(document(False)).encode()))


def main() -> int:
    check(sys.stdin.read().rstrip("\n"))
    own_document()
    return 0


if __name__ == "__main__":
    sys.exit(main())
