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
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
from mesh_computers import Computer  # noqa: E402

PROGRAM = None


class Joining(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.computers = [Computer(PROGRAM, self.scratch.name, i) for i in (1, 2, 3)]
        for c in self.computers:
            c.start()

    def tearDown(self):
        for c in self.computers:
            c.stop()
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
        self.computers[1] = b = Computer(PROGRAM, self.scratch.name, 2)
        b.start()
        again = b.view()
        self.assertEqual(again["mesh"], a_view["mesh"])
        self.assertEqual({s["id"] for s in again["servers"]}, both)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
