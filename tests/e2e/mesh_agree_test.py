#!/usr/bin/env python3
"""Three of a person's computers as one mesh that stays in agreement: three
`orvelctl serve` processes, each on a profile of its own in a network
namespace of tests/servers/mesh_net.sh, each with a stand-in for the
tailnet's tool that names the other two as the person's online peers.

Computer 2 joins computer 1 by invitation and computer 3 by pairing
through an offer; keeping in touch then brings every computer's mesh view
to the same three servers. A partition cuts computer 3 off from the other
two while computer 1 and computer 3 are both renamed; once the link heals,
all three views agree again on the servers and their names. Every wait is
bounded. Each service is spoken to on its own loopback address with
Python's HTTP client, from inside its namespace.

    tests/servers/mesh_net.sh run tests/e2e/mesh_agree_test.py ORVELCTL
"""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
from mesh_computers import Computer, net, paired, until  # noqa: E402

PROGRAM = None
AGREE_WITHIN = 40  # seconds: two rounds of keeping in touch, with its back-off


def names(computer):
    """The servers of the computer's mesh view, by id, with their names."""
    return {s["id"]: s["name"] for s in computer.view()["servers"]}


class Agreement(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.computers = []
        for i, name in ((1, "Study"), (2, "Kitchen"), (3, "Attic")):
            c = Computer(PROGRAM, self.scratch.name, i, tailnet=True)
            self.computers.append(c)
            c.start()
            c.rename(name)

    def tearDown(self):
        for i, j in ((1, 3), (2, 3)):
            net("heal", i, j)
        for c in self.computers:
            c.stop()
        self.scratch.cleanup()

    def agreed(self, expected):
        """Every view lists exactly the EXPECTED servers and names."""
        seen = []

        def all_agree():
            seen[:] = [names(c) for c in self.computers]
            return all(s == expected for s in seen)
        try:
            until(all_agree, timeout=AGREE_WITHIN, every=0.5, what="agreement")
        except AssertionError:
            self.fail(f"the views did not all read {expected} within {AGREE_WITHIN} s: {seen}")

    def test_three_computers_agree_and_agree_again_after_a_partition(self):
        a, b, c = self.computers
        ids = {x.index: x.view()["self"] for x in self.computers}
        mesh = a.view()["mesh"]

        status, joined = b.post("/api/mesh/join", {"invite": a.invite()})
        self.assertEqual(status, 200, joined)
        status, joined = c.post("/api/mesh/join", {"invite": paired(a, c, "Study")})
        self.assertEqual(status, 200, joined)
        self.assertEqual({x.index: x.view()["mesh"] for x in self.computers}, {1: mesh, 2: mesh, 3: mesh})
        # Computer 2 learns of computer 3 only by keeping in touch with 1.
        self.agreed({ids[1]: "Study", ids[2]: "Kitchen", ids[3]: "Attic"})

        net("cut", 1, 3)
        net("cut", 2, 3)
        self.assertEqual(a.rename("Study upstairs"), "Study upstairs")
        self.assertEqual(c.rename("Attic east"), "Attic east")
        # The two sides of the cut go their own ways: 1 and 2 agree on 1's
        # new name, 3 knows only its own.
        until(lambda: names(b)[ids[1]] == "Study upstairs", timeout=AGREE_WITHIN, every=0.5,
              what="computer 2 hearing of computer 1's new name")
        self.assertEqual(names(a), names(b))
        self.assertEqual(names(a)[ids[3]], "Attic")
        self.assertEqual(names(c), {ids[1]: "Study", ids[2]: "Kitchen", ids[3]: "Attic east"})

        net("heal", 1, 3)
        net("heal", 2, 3)
        self.agreed({ids[1]: "Study upstairs", ids[2]: "Kitchen", ids[3]: "Attic east"})


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
