"""The computers of a test mesh (tests/servers/mesh_net.sh) as the tests
drive them: `orvelctl serve` on a profile of its own inside the computer's
network namespace, spoken to on its loopback door from inside that
namespace with Python's HTTP client, plus the net script's cuts and heals
and bounded waits.

Each computer may carry a stand-in for the tailnet's command-line tool
(tests/servers/tailnet_tool.py) first on the service's search path, telling
the computer's own address and the other computers' as its peers.

    computers = [Computer(program, scratch, i) for i in (1, 2, 3)]
"""
import contextlib
import ctypes
import json
import os
import signal
import subprocess
import time

from service import Service

HERE = os.path.dirname(os.path.abspath(__file__))
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def namespace(index):
    """The network namespace of computer INDEX of the running mesh."""
    return f"{os.environ['ORVEL_MESH_NET']}-{index}"


def address(index):
    """Computer INDEX's tailnet address."""
    return os.environ["ORVEL_MESH_ADDRESSES"].split()[index - 1]


def count():
    return int(os.environ["ORVEL_MESH_COUNT"])


@contextlib.contextmanager
def inside(name):
    """This thread in the named network namespace, and back afterwards:
    sockets made in the block belong to that computer's network."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(os.path.join("/run/netns", name), os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        _libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


def net(*args):
    """The net script's `cut I J`, `heal I J` or `in I COMMAND ...`."""
    return subprocess.run([os.environ["ORVEL_MESH_SCRIPT"], *map(str, args)], check=True,
                          capture_output=True, text=True).stdout


def until(probe, timeout=30.0, every=0.1, what="the condition"):
    """The first true value PROBE gives, asking every EVERY seconds for at
    most TIMEOUT seconds; an AssertionError naming WHAT and the last value
    when none comes."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not hold within {timeout} s; last: {value!r}")
        time.sleep(every)


def paired(offerer, asker, offerer_name):
    """The invitation link that a pairing both people confirm hands to the
    asker: OFFERER (named OFFERER_NAME) offers, ASKER looks, connects and
    both confirm."""
    offerer.open_window("/api/mesh/offer")
    asker.open_window("/api/mesh/offering")
    status, asked = asker.post(f"/api/mesh/offers/{asker.found_offer(offerer_name)}/connect")
    if status != 200:
        raise AssertionError(f"connecting answered {status}: {asked!r}")
    offered = offerer.incoming(asked["code"])
    for computer, id in ((asker, asked["id"]), (offerer, offered["id"])):
        status, said = computer.answer(id, True)
        if status != 200:
            raise AssertionError(f"confirming on computer {computer.index} answered {status}: {said!r}")
    return asker.pairing_in(asked["id"], "confirmed")["invite"]


def tailnet_status(own, peers, user=7):
    """What the tailnet's tool prints for `status --json` on a computer at
    OWN whose person's other computers, online, are at PEERS."""
    def node(ip):
        return {"UserID": user, "TailscaleIPs": [ip], "Online": True}
    return {"BackendState": "Running", "Self": node(own),
            "Peer": {f"node{i}": node(ip) for i, ip in enumerate(peers)}}


class Computer(Service):
    """The service of one computer of the test mesh."""

    def __init__(self, program, scratch, index, tailnet=False, env=None):
        self.index = index
        self.namespace = namespace(index)
        self.address = address(index)
        env = dict(env or {})
        if tailnet:
            # The stand-in tool under the name the service looks for, first
            # on its search path, with this computer's facts beside it.
            tools = os.path.join(scratch, f"tools-{index}")
            os.makedirs(tools, exist_ok=True)
            tool = os.path.join(tools, "tailscale")
            if not os.path.lexists(tool):
                os.symlink(os.path.join(HERE, "tailnet_tool.py"), tool)
            status = os.path.join(tools, "status.json")
            others = [address(i) for i in range(1, count() + 1) if i != index]
            with open(status, "w") as f:
                json.dump(tailnet_status(self.address, others), f)
            env["PATH"] = tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
            env["ORVEL_TEST_TAILNET_STATUS"] = status
        # The service runs in its computer's namespace.
        wrapper = os.path.join(scratch, f"orvelctl-{index}")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nexec "{os.environ["ORVEL_MESH_SCRIPT"]}" in {index} "{program}" "$@"\n')
        os.chmod(wrapper, 0o755)
        super().__init__(wrapper, os.path.join(scratch, f"profile-{index}"), env=env)

    def request(self, *args, **kwargs):
        with inside(self.namespace):
            return super().request(*args, **kwargs)

    def call(self, method, path, body=None):
        """A request of the local application: (status, the JSON answer or None)."""
        status, _, data = self.request(method, path, body=body if body is not None else b"", local=True)
        return status, json.loads(data) if data else None

    def post(self, path, body=None):
        return self.call("POST", path, body)

    def put(self, path, body=None):
        return self.call("PUT", path, body)

    def get(self, path):
        return self.call("GET", path)

    def view(self):
        status, view = self.get("/api/mesh")
        if status != 200:
            raise AssertionError(f"GET /api/mesh on computer {self.index} answered {status}: {view!r}")
        return view

    def servers(self):
        """The ids of the servers this computer's mesh view lists."""
        return {s["id"] for s in self.view()["servers"]}

    def rename(self, name):
        status, said = self.put("/api/mesh/name", {"name": name})
        if status != 200:
            raise AssertionError(f"renaming computer {self.index} answered {status}: {said!r}")
        return said["name"]

    def invite(self):
        status, invited = self.post("/api/mesh/invite")
        if status != 200:
            raise AssertionError(f"POST /api/mesh/invite on computer {self.index} answered {status}: {invited!r}")
        return invited["invite"]

    # The pairing road of the application.
    def open_window(self, route):
        """Opens the look window ("/api/mesh/offering") or the offer window
        ("/api/mesh/offer") for the next minute."""
        status, said = self.put(route, {"open": True})
        if (status, said) != (200, {"open": True, "expires_in": 60}):
            raise AssertionError(f"PUT {route} on computer {self.index} answered {status}: {said!r}")

    def found_offer(self, name):
        """The id of the offer of the computer named NAME, once polling the
        list of offers has found it (the look window open)."""
        def offer():
            status, listed = self.get("/api/mesh/offers")
            assert status == 200, (status, listed)
            return next((o["id"] for o in listed["offers"] if o["name"] == name), None)
        return until(offer, timeout=30, every=0.5, what=f"an offer of {name} on computer {self.index}")

    def incoming(self, code):
        """This offering computer's waiting incoming pairing showing CODE."""
        def listed():
            status, said = self.get("/api/mesh/offers")
            assert status == 200, (status, said)
            return next((p for p in said["pairings"]
                         if p["incoming"] and p["code"] == code and p["state"] == "waiting"), None)
        return until(listed, timeout=10, what=f"an incoming pairing with code {code} on computer {self.index}")

    def pairing(self, id):
        status, said = self.get(f"/api/mesh/pairings/{id}")
        if status != 200:
            raise AssertionError(f"GET pairing {id} on computer {self.index} answered {status}: {said!r}")
        return said

    def pairing_in(self, id, state):
        """The pairing once it reads STATE."""
        def reads():
            said = self.pairing(id)
            return said if said["state"] == state else None
        return until(reads, timeout=30, what=f"pairing {id} on computer {self.index} reading {state}")

    def answer(self, id, confirm):
        return self.post(f"/api/mesh/pairings/{id}", {"confirm": confirm})

    def stop(self):
        """Ends the service as the person would, waiting for it."""
        self.__exit__(None, None, None)

    def killed(self):
        """Ends the service at once, as a crash would."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(30)
