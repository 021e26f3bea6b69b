#!/usr/bin/env python3
"""A join cut short by a crash: the joining computer's service is killed
(SIGKILL) while its join is under way, and started again on the same
profile. Two `orvelctl serve` processes, each on a profile of its own in a
network namespace of tests/servers/mesh_net.sh, spoken to on their loopback
doors with Python's HTTP client from inside their namespaces.

Whatever moment the kill hits, the restarted joiner's mesh view answers and
a fresh invitation brings it in when it is not in already:

  - the inviting service is stopped (SIGSTOP) while the joiner's request
    waits on it, the joiner is killed, the inviter goes on: refused, each
    computer alone as before;
  - the same, with the link between the two cut before the kill, so the
    inviter is left with a handshake nobody answers: refused;
  - the inviting service is stopped while it saves the list that admits
    the joiner, before its answer leaves: the inviter lists the joiner,
    which stays alone in its own mesh, and a fresh invitation finishes the
    join without listing it twice;
  - the joiner has taken the inviter's list and waits for its own peer
    listener, which cannot bind because every port of its range is taken:
    finished, both list both.

    tests/servers/mesh_net.sh run tests/e2e/mesh_join_interrupted_test.py ORVELCTL
"""
import ctypes
import os
import signal
import socket
import struct
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
from mesh_computers import Computer, inside, net, until  # noqa: E402

PROGRAM = None
LISTENER_PORTS = range(49741, 49762)  # the peer listener's range


def connections(computer, to):
    """The TCP connections of computer COMPUTER to address TO, by state."""
    listed = net("in", computer.index, "ss", "-Htan", "dst", to)
    return [line.split()[0] for line in listed.splitlines() if line.strip()]


class Background:
    """A join asked for on another thread; its answer once it comes."""

    def __init__(self, computer, link):
        self.answer = None
        self.thread = threading.Thread(target=self._run, args=(computer, link), daemon=True)
        self.thread.start()

    def _run(self, computer, link):
        try:
            self.answer = computer.post("/api/mesh/join", {"invite": link})
        except OSError as e:  # the service went away under the request
            self.answer = e

    def ended(self, timeout=30):
        self.thread.join(timeout)
        return not self.thread.is_alive()


def taken_ports(computer):
    """Listening sockets on every port of the peer listener's range, at
    the computer's tailnet address."""
    held = []
    with inside(computer.namespace):
        for port in LISTENER_PORTS:
            s = socket.socket()
            s.bind((computer.address, port))
            s.listen()
            held.append(s)
    return held


class StopAtSave:
    """Stops the computer's service (SIGSTOP) as soon as it creates the
    temporary file of a save of its mesh.json, before it can rename it into
    place, let alone answer anyone."""

    IN_CREATE = 0x100
    _libc = ctypes.CDLL(None, use_errno=True)

    def __init__(self, computer):
        self.stopped = threading.Event()
        self.fd = self._libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or self._libc.inotify_add_watch(self.fd, computer.profile.encode(), self.IN_CREATE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        threading.Thread(target=self._watch, args=(computer,), daemon=True).start()

    def _watch(self, computer):
        while not self.stopped.is_set():
            events = os.read(self.fd, 4096)
            at = 0
            while at < len(events):
                _, _, _, length = struct.unpack_from("iIII", events, at)
                name = events[at + 16:at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                if name.startswith("mesh.json.") and name.endswith(".tmp"):
                    computer.proc.send_signal(signal.SIGSTOP)
                    self.stopped.set()
                    break
        os.close(self.fd)


class InterruptedJoin(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.held = []
        self.inviter = Computer(PROGRAM, self.scratch.name, 1).start()
        self.joiner = Computer(PROGRAM, self.scratch.name, 2).start()

    def tearDown(self):
        for s in self.held:
            s.close()
        net("heal", 1, 2)
        if self.inviter.proc.poll() is None:
            self.inviter.proc.send_signal(signal.SIGCONT)
        for c in (self.inviter, self.joiner):
            c.stop()
        self.scratch.cleanup()

    def restarted_joiner(self):
        self.joiner.killed()
        self.joiner = Computer(PROGRAM, self.scratch.name, 2).start()
        return self.joiner

    def refused_cleanly(self, before):
        """After the kill: each computer alone in its own mesh, as before;
        then a fresh invitation brings the joiner in."""
        a, b = self.inviter, self.restarted_joiner()
        for c in (a, b):
            view = c.view()
            self.assertEqual((view["mesh"], {s["id"] for s in view["servers"]}),
                             (before[c.index]["mesh"], {before[c.index]["self"]}), f"computer {c.index}")
        status, joined = b.post("/api/mesh/join", {"invite": a.invite()})
        self.assertEqual(status, 200, joined)
        both = {before[1]["self"], before[2]["self"]}
        self.assertEqual((joined["mesh"], {s["id"] for s in joined["servers"]}), (before[1]["mesh"], both))
        self.assertEqual(a.servers(), both)

    def stopped_inviter_then_kill(self, cut):
        a, b = self.inviter, self.joiner
        before = {1: a.view(), 2: b.view()}
        link = a.invite()
        a.proc.send_signal(signal.SIGSTOP)
        join = Background(b, link)
        # The joiner's request is on its way: its connection is made (the
        # stopped inviter's kernel still accepts it), the answer never comes.
        until(lambda: "ESTAB" in connections(b, a.address), timeout=10,
              what="the joiner's connection to the stopped inviter")
        self.assertIsNone(join.answer)
        if cut:
            net("cut", 1, 2)
        b.killed()
        self.assertTrue(join.ended())
        self.assertIsInstance(join.answer, OSError)
        a.proc.send_signal(signal.SIGCONT)
        if cut:
            # The inviter answers its own door while its handshake with
            # the dead joiner goes unanswered.
            self.assertEqual(a.servers(), {before[1]["self"]})
            net("heal", 1, 2)
        return before

    def test_killed_while_the_stopped_inviter_holds_its_request(self):
        self.refused_cleanly(self.stopped_inviter_then_kill(cut=False))

    def test_killed_with_the_link_cut_while_the_stopped_inviter_holds_its_request(self):
        self.refused_cleanly(self.stopped_inviter_then_kill(cut=True))

    def test_killed_while_the_inviter_saves_its_admission(self):
        a, b = self.inviter, self.joiner
        before = {1: a.view(), 2: b.view()}
        both = {before[1]["self"], before[2]["self"]}
        link = a.invite()
        # The inviter's own save of its listener's address is behind it:
        # its next save is the admission.
        own = next(s for s in a.view()["servers"] if s["id"] == before[1]["self"])
        self.assertIn("tailnet", [x["via"] for x in own["addresses"]])
        stop = StopAtSave(a)
        join = Background(b, link)
        self.assertTrue(stop.stopped.wait(10), "the inviter saved nothing")
        b.killed()
        self.assertTrue(join.ended())
        self.assertIsInstance(join.answer, OSError)
        a.proc.send_signal(signal.SIGCONT)

        # Listed there, not joined here: the joiner never had the list.
        b = self.restarted_joiner()
        self.assertEqual(a.servers(), both)
        view = b.view()
        self.assertEqual((view["mesh"], {s["id"] for s in view["servers"]}), (before[2]["mesh"], {before[2]["self"]}))
        # The code is spent; a fresh invitation finishes the join, and the
        # inviter lists the joiner once.
        self.assertEqual(b.post("/api/mesh/join", {"invite": link}), (410, {"error": "used"}))
        status, joined = b.post("/api/mesh/join", {"invite": a.invite()})
        self.assertEqual(status, 200, joined)
        self.assertEqual((joined["mesh"], sorted(s["id"] for s in joined["servers"])), (before[1]["mesh"], sorted(both)))
        self.assertEqual(sorted(s["id"] for s in a.view()["servers"]), sorted(both))

    def test_killed_after_taking_the_list_while_its_listener_cannot_bind(self):
        a, b = self.inviter, self.joiner
        before = {1: a.view(), 2: b.view()}
        both = {before[1]["self"], before[2]["self"]}
        link = a.invite()
        self.held = taken_ports(b)
        join = Background(b, link)
        # The joiner's view shows the inviter's mesh once the list is taken
        # and saved; its join then waits for a listener that cannot bind.
        until(lambda: b.view()["mesh"] == before[1]["mesh"], timeout=10, every=0.02,
              what="the joiner taking the inviter's list")
        self.assertIsNone(join.answer)
        b.killed()
        self.assertTrue(join.ended())
        for s in self.held:
            s.close()
        self.held = []

        b = self.restarted_joiner()
        for c in (a, b):
            view = c.view()
            self.assertEqual((view["mesh"], {s["id"] for s in view["servers"]}), (before[1]["mesh"], both),
                             f"computer {c.index}")
        # The finished join needs no other invitation.
        self.assertEqual(b.post("/api/mesh/join", {"invite": a.invite()}), (409, {"error": "already"}))
        self.assertEqual(b.post("/api/mesh/join", {"invite": link}), (409, {"error": "already"}))


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
