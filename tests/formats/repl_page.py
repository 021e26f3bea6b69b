#!/usr/bin/env python3
"""An independent reader and writer of replication pages: raw DEFLATE
(zlib with no header) around compact JSON.

Each input line is "read HEX" or "write JSON". For "read" it prints the
page's keys in their order and the JSON exactly as it inflated; for "write"
it prints the JSON packed at level 1, as hex.
"""
import json
import sys
import zlib


def main():
    for line in sys.stdin.read().splitlines():
        verb, _, rest = line.partition(" ")
        if verb == "read":
            d = zlib.decompressobj(wbits=-15)
            text = d.decompress(bytes.fromhex(rest)) + d.flush()
            if not d.eof or d.unused_data:
                print("bad stream")
                continue
            pairs = json.loads(text, object_pairs_hook=lambda kv: kv)
            print(" ".join(k for k, _ in pairs))
            print(text.decode())
        elif verb == "write":
            c = zlib.compressobj(1, zlib.DEFLATED, -15)
            packed = c.compress(rest.encode()) + c.flush()
            print(packed.hex())


main()
