#!/usr/bin/env python3
"""Pairing two of a person's computers through an offer, as the person does
it in the application: three `orvelctl serve` processes, each on a profile
of its own in a network namespace of tests/servers/mesh_net.sh, each with a
stand-in for the tailnet's tool that names the other two computers as the
person's online peers.

Computer 1 founds the mesh and opens its offer window; computer 3 opens its
look window, finds the offer, connects, and both applications show the same
six-digit code. When both people confirm, computer 3 receives an invitation
bound to its own key (computer 2 is refused the same link) and joins
computer 1's mesh with it. A pairing that either person declines, or that
is taken back, ends without a join. Each service is spoken to on its own
loopback address with Python's HTTP client, from inside its namespace.

    tests/servers/mesh_net.sh run tests/e2e/mesh_pair_test.py ORVELCTL
"""
import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
from mesh_computers import Computer  # noqa: E402

PROGRAM = None
NAMES = ("Study", "Kitchen", "Attic")


class Pairing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.computers = []
        try:
            for i in (1, 2, 3):
                c = Computer(PROGRAM, cls.scratch.name, i, tailnet=True)
                cls.computers.append(c)
                c.start()
                c.rename(NAMES[i - 1])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for c in cls.computers:
            c.stop()
        cls.scratch.cleanup()

    def connect(self, offerer, asker):
        """Offer on one computer, look and connect on the other: both
        pairings, the asker's view of its own, and the code."""
        offerer.open_window("/api/mesh/offer")
        asker.open_window("/api/mesh/offering")
        offer = asker.found_offer(NAMES[offerer.index - 1])
        status, asked = asker.post(f"/api/mesh/offers/{offer}/connect")
        self.assertEqual(status, 200, asked)
        self.assertEqual(list(asked), ["id", "name", "incoming", "code", "state", "expires_in", "invite"])
        self.assertEqual((asked["name"], asked["incoming"], asked["state"], asked["invite"]),
                         (NAMES[offerer.index - 1], False, "waiting", None))
        self.assertRegex(asked["code"], re.compile(r"^[0-9]{6}$"))
        self.assertIn(asked["expires_in"], (119, 120))
        offered = offerer.incoming(asked["code"])
        self.assertEqual(offered["name"], NAMES[asker.index - 1])
        self.assertIsNone(offered["invite"])
        return offered["id"], asked["id"], asked

    def test_a_pairing_declined_closed_or_taken_back_ends_without_a_join(self):
        a, b, _ = self.computers
        before = {c.index: (c.view()["mesh"], c.servers()) for c in (a, b)}

        def answer(computer, confirm):
            return lambda offered, asked: computer.answer(offered if computer is a else asked, confirm)

        def back(computer):
            return lambda offered, asked: computer.call(
                "DELETE", f"/api/mesh/pairings/{offered if computer is a else asked}")

        def closed(offered, asked):
            return a.put("/api/mesh/offer", {"open": False})

        # (case, what ends it and its answer, then each side's end: a state,
        # or None when the pairing is gone, and what a confirm then gets)
        cases = [
            ("the offering person declines", answer(a, False), 200,
             ("refused", (409, {"error": "declined"})), ("refused", (409, {"error": "declined"}))),
            ("the asking person declines", answer(b, False), 200,
             ("expired", (409, {"error": "expired"})), ("refused", (409, {"error": "declined"}))),
            ("the asking person takes it back", back(b), 204,
             ("expired", (409, {"error": "expired"})), (None, (404, {"error": "expired"}))),
            ("the offering person takes it back", back(a), 204,
             (None, (404, {"error": "expired"})), ("expired", (409, {"error": "expired"}))),
            ("the offer window closes", closed, 200,
             ("expired", (409, {"error": "expired"})), ("expired", (409, {"error": "expired"}))),
        ]
        for case, end, status, offer_end, ask_end in cases:
            with self.subTest(case):
                on_offer, on_ask, _ = self.connect(a, b)
                said_status, said = end(on_offer, on_ask)
                self.assertEqual(said_status, status, said)
                for computer, id, (state, confirmed) in ((a, on_offer, offer_end), (b, on_ask, ask_end)):
                    if state is None:
                        self.assertEqual(computer.get(f"/api/mesh/pairings/{id}"), (404, None))
                    else:
                        self.assertIsNone(computer.pairing_in(id, state)["invite"])
                    self.assertEqual(computer.answer(id, True), confirmed)
                self.assertEqual({c.index: (c.view()["mesh"], c.servers()) for c in (a, b)}, before)

    def test_both_confirm_and_the_asking_computer_joins(self):
        a, b, c = self.computers
        a_view, c_view = a.view(), c.view()
        on_offer, on_ask, asked = self.connect(a, c)

        # Confirming on the asking side first keeps it waiting, without a link.
        status, said = c.answer(on_ask, True)
        self.assertEqual((status, said["state"], said["invite"], said["code"]), (200, "waiting", None, asked["code"]))
        self.assertEqual(c.answer(on_ask, True), (409, {"error": "used"}))

        status, said = a.answer(on_offer, True)
        self.assertEqual((status, said["state"], said["code"]), (200, "confirmed", asked["code"]))
        # The offering side never shows the link it handed over.
        self.assertIsNone(said["invite"])
        self.assertEqual(a.answer(on_offer, True), (409, {"error": "used"}))

        link = c.pairing_in(on_ask, "confirmed")["invite"]
        self.assertTrue(link.startswith("orvel://join/"), link)

        # The link is bound to the asking computer's key: another computer
        # is refused it, the asking one sees what it would join.
        self.assertEqual(b.post("/api/mesh/join/preview", {"invite": link}), (410, {"error": "wrong"}))
        status, preview = c.post("/api/mesh/join/preview", {"invite": link})
        self.assertEqual(status, 200, preview)
        self.assertEqual((preview["server"]["id"], preview["server"]["name"]), (a_view["self"], NAMES[0]))

        status, joined = c.post("/api/mesh/join", {"invite": link})
        self.assertEqual(status, 200, joined)
        both = {a_view["self"], c_view["self"]}
        self.assertEqual(joined["mesh"], a_view["mesh"])
        self.assertEqual({s["id"] for s in joined["servers"]}, both)
        self.assertEqual(a.servers(), both)
        self.assertEqual(c.view()["mesh"], a_view["mesh"])
        # The link is spent.
        self.assertEqual(c.post("/api/mesh/join", {"invite": link}), (409, {"error": "already"}))


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
