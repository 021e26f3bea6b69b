#!/usr/bin/env python3
"""Joining a mesh as the person does it: three `orvelctl serve` processes,
each on a profile of its own and in a network namespace of its own (the
computers of tests/servers/mesh_net.sh, whose one link carries a tailnet
address). Computer 1's application asks for an invitation, computer 2's
previews and joins with it; both mesh views then list both servers, a third
computer is refused the used code, and the joined computer keeps its place
across a restart. Each service is spoken to on its own loopback address with
Python's HTTP client, from inside its namespace.

    tests/servers/mesh_net.sh run tests/e2e/mesh_join_test.py ORVELCTL
"""
import contextlib
import ctypes
import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
from service import Service  # noqa: E402

PROGRAM = None
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


@contextlib.contextmanager
def inside(namespace):
    """This thread in the named network namespace, and back afterwards."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(os.path.join("/run/netns", namespace), os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        _libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


class Computer(Service):
    """The service of one computer of the test mesh."""

    def __init__(self, scratch, index):
        self.index = index
        self.namespace = f"{os.environ['ORVEL_MESH_NET']}-{index}"
        # The service runs in its computer's namespace.
        wrapper = os.path.join(scratch, f"orvelctl-{index}")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nexec "{os.environ["ORVEL_MESH_SCRIPT"]}" in {index} "{PROGRAM}" "$@"\n')
        os.chmod(wrapper, 0o755)
        super().__init__(wrapper, os.path.join(scratch, f"profile-{index}"))

    def request(self, *args, **kwargs):
        with inside(self.namespace):
            return super().request(*args, **kwargs)

    def post(self, path, body=None):
        status, _, data = self.request("POST", path, body=body if body is not None else b"", local=True)
        return status, json.loads(data) if data else None

    def view(self):
        status, _, data = self.request("GET", "/api/mesh", local=True)
        if status != 200:
            raise AssertionError(f"GET /api/mesh answered {status}: {data!r}")
        return json.loads(data)


class Joining(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.computers = [Computer(self.scratch.name, i) for i in (1, 2, 3)]
        for c in self.computers:
            c.start()

    def tearDown(self):
        for c in self.computers:
            c.__exit__(None, None, None)
        self.scratch.cleanup()

    def test_an_invited_computer_joins_and_both_list_both(self):
        a, b, c = self.computers
        a_view, b_view = a.view(), b.view()
        self.assertNotEqual(a_view["mesh"], b_view["mesh"])

        status, invited = a.post("/api/mesh/invite")
        self.assertEqual(status, 200, invited)
        self.assertEqual(list(invited), ["invite", "expires_in"])
        self.assertEqual(invited["expires_in"], 300)
        self.assertTrue(invited["invite"].startswith("orvel://join/"))
        link = {"invite": invited["invite"]}

        # A preview changes nothing and shows the inviting computer.
        for _ in range(2):
            status, preview = b.post("/api/mesh/join/preview", link)
            self.assertEqual(status, 200, preview)
            self.assertEqual(preview["server"]["id"], a_view["self"])
            self.assertEqual(preview["server"]["state"], "connected")
            self.assertEqual(preview["plan"], [])
        self.assertEqual(b.view()["mesh"], b_view["mesh"])

        status, joined = b.post("/api/mesh/join", link)
        self.assertEqual(status, 200, joined)
        both = {a_view["self"], b_view["self"]}
        self.assertEqual(joined["mesh"], a_view["mesh"])
        self.assertEqual({s["id"] for s in joined["servers"]}, both)
        self.assertEqual({s["id"] for s in a.view()["servers"]}, both)

        # The code is spent: another computer is refused it, and the joined
        # one is already in that mesh.
        status, refused = c.post("/api/mesh/join", link)
        self.assertEqual((status, refused), (410, {"error": "used"}))
        status, refused = b.post("/api/mesh/join", link)
        self.assertEqual((status, refused), (409, {"error": "already"}))

        # The joined computer keeps its place across a restart.
        b.signal()
        self.computers[1] = b = Computer(self.scratch.name, 2)
        b.start()
        again = b.view()
        self.assertEqual(again["mesh"], a_view["mesh"])
        self.assertEqual({s["id"] for s in again["servers"]}, both)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
