#!/usr/bin/env python3
"""An independent reader and writer of replication pages: raw DEFLATE
(zlib with no header) around compact JSON.

Each input line is "read HEX", "items HEX" or "write JSON". For "read" it
prints the page's keys in their order and the JSON exactly as it inflated;
for "items" one line per item of the page: its kind, the keys of its payload
in their order, and for a body its original bytes (decoded from strict
base64) as hex, for a conversation the number of its entries; for "write" it
prints the JSON packed at level 1, as hex.
"""
import base64
import binascii
import json
import sys
import zlib


def inflate(hex_text):
    d = zlib.decompressobj(wbits=-15)
    text = d.decompress(bytes.fromhex(hex_text)) + d.flush()
    if not d.eof or d.unused_data:
        return None
    return text


def describe(item):
    if len(item) != 1:
        return "not one member"
    ((kind, payload),) = item.items()
    words = [kind, ",".join(payload)]
    if kind == "Body":
        try:
            words.append(base64.b64decode(payload["original"], validate=True).hex() or "-")
        except binascii.Error:
            words.append("not base64")
    elif kind == "Conversation":
        state = payload["state"]
        words.append("gone" if state is None else str(len(state["entries"])))
    return " ".join(words)


def main():
    for line in sys.stdin.read().splitlines():
        verb, _, rest = line.partition(" ")
        if verb in ("read", "items"):
            text = inflate(rest)
            if text is None:
                print("bad stream")
                continue
            if verb == "read":
                pairs = json.loads(text, object_pairs_hook=lambda kv: kv)
                print(" ".join(k for k, _ in pairs))
                print(text.decode())
            else:
                for item in json.loads(text)["items"]:
                    print(describe(item))
        elif verb == "write":
            c = zlib.compressobj(1, zlib.DEFLATED, -15)
            packed = c.compress(rest.encode()) + c.flush()
            print(packed.hex())


main()
