#!/usr/bin/env python3
"""A stand-in for the tailnet's command-line tool on a computer of a test
mesh: `status --json` prints the JSON file named by ORVEL_TEST_TAILNET_STATUS
(the computer's own address and its person's other computers as peers);
anything else is refused as the tool refuses what it does not know.

    tailscale status --json
"""
import os
import sys

if sys.argv[1:] != ["status", "--json"]:
    print(f"unknown command: {' '.join(sys.argv[1:])}", file=sys.stderr)
    sys.exit(2)
with open(os.environ["ORVEL_TEST_TAILNET_STATUS"]) as f:
    sys.stdout.write(f.read())
