#!/usr/bin/env python3
"""Remote access end to end: `orvelctl serve` switched on with `remote on`
provisions a tunnel from the tunnel service's stand-in
(tests/servers/tunnel_service.py, a process of its own), attaches its bridge
and serves visitors who reach it over HTTPS at its public address, through
the stand-in's public side; `remote off --confirm` closes it. Then the
faults: a bridge dropped mid-session, the tunnel service down at start, a
certificate near its expiry renewed, and a refused provisioning, the service
answering on its loopback port throughout.

The program knows the tunnel service only by its own address, so the test
runs in a network namespace where that name and the stand-in's tunnel names
lead to loopback, the stand-in on port 443 with a certificate of the test's
authority, which the service trusts through SSL_CERT_FILE; visitors trust
the stand-in's issuer, which signs the tunnels' certificates. Nothing turns
verification off.

    tests/servers/dns.sh tests/servers/names.sh api.orlun.dev tunnel.test -- \\
      python3 tests/e2e/remote_access_test.py ORVELCTL
"""
import base64
import contextlib
import datetime
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "servers")
sys.path.insert(0, SERVERS)
from service import Service  # noqa: E402

ORVELCTL = None
API = "api.orlun.dev"
UNREACHABLE = "The tunnel service can't be reached."
REJECTED = "The tunnel service rejected this computer's access token."


def resolves_here(name):
    try:
        return {a[4][0] for a in socket.getaddrinfo(name, 443, socket.AF_INET)} == {"127.0.0.1"}
    except OSError:
        return False


def wait_until(check, what, timeout):
    """CHECK's first true value, asked every 50 ms for at most TIMEOUT seconds."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(0.05)


def read_lines(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class TunnelService:
    """The stand-in in a folder of its own: its authority and certificate for
    the API's name made once, the process started and stopped at will."""

    def __init__(self, folder):
        self.folder = folder
        self.proc = None
        self.commands = 0
        subprocess.run(["bash", os.path.join(SERVERS, "ca.sh"), folder, API], check=True, capture_output=True)
        os.makedirs(os.path.join(folder, "bridge-commands"), exist_ok=True)

    @property
    def authority(self):
        """What the service trusts for the API and the bridge."""
        return os.path.join(self.folder, "ca.pem")

    @property
    def issuer(self):
        """What visitors trust: the authority of the tunnels' certificates."""
        return os.path.join(self.folder, "issuer", "ca.pem")

    def start(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(self.folder, "port"))
        self.log = open(os.path.join(self.folder, "stand-in.log"), "a")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SERVERS, "tunnel_service.py"), "serve",
                                      self.folder, "--port", "443"], stdout=self.log, stderr=self.log)
        wait_until(lambda: os.path.exists(os.path.join(self.folder, "port")) or self.proc.poll() is not None,
                   "the tunnel stand-in's start", 30)
        if self.proc.poll() is not None:
            raise AssertionError("the tunnel stand-in ended at start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)
        if self.proc:
            self.log.close()

    def requests(self):
        return read_lines(os.path.join(self.folder, "requests.jsonl"))

    def bridge(self):
        return read_lines(os.path.join(self.folder, "bridge.jsonl"))

    def script(self, script):
        path = os.path.join(self.folder, "script.json")
        with open(path + ".tmp", "w") as f:
            json.dump(script, f)
        os.rename(path + ".tmp", path)

    def command(self, command):
        self.commands += 1
        name = os.path.join(self.folder, "bridge-commands", "%04d.json" % self.commands)
        with open(name + ".tmp", "w") as f:
            json.dump(command, f)
        os.rename(name + ".tmp", name)


class Health:
    """Asks the service's loopback port for /api/health every 100 ms in a
    thread of its own while it is open, keeping every answer that was not 200."""

    def __init__(self, service):
        self.service = service
        self.asked = 0
        self.bad = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.done.is_set():
            try:
                status = self.service.request("GET", "/api/health", timeout=10)[0]
                if status != 200:
                    self.bad.append(status)
            except OSError as e:
                self.bad.append(repr(e))
            self.asked += 1
            self.done.wait(0.1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(15)


class Remote(unittest.TestCase):
    """What every test here shares: a stand-in, a service on a profile of its
    own, the `remote` command and the visitors' side."""

    def start(self, stand_in_up=True, script=None):
        self.scratch = tempfile.mkdtemp(prefix="orvel-e2e-remote-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.stand_in = TunnelService(os.path.join(self.scratch, "tunnel"))
        self.addCleanup(self.stand_in.stop)
        if script is not None:
            self.stand_in.script(script)
        if stand_in_up:
            self.stand_in.start()
        self.profile = os.path.join(self.scratch, "profile")
        self.data = os.path.join(self.scratch, "data")
        self.env = dict(os.environ, SSL_CERT_FILE=self.stand_in.authority, XDG_DATA_HOME=self.data)
        for name in ("ORLUN_CA_CERT", "SSL_CERT_DIR", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy",
                     "https_proxy", "all_proxy"):
            self.env.pop(name, None)
        self.service = Service(ORVELCTL, self.profile, self.env).start()
        self.addCleanup(self.service.__exit__)
        self.answers = []

    # The service's side.
    def orvel(self, *words):
        p = subprocess.run([ORVELCTL, "--profile", self.profile, *words], env=self.env, capture_output=True,
                           text=True, timeout=60)
        self.answers.append(p.stdout + p.stderr)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def remote(self):
        status, _, body = self.service.request("GET", "/api/remote", local=True)
        self.assertEqual(status, 200)
        self.answers.append(body.decode())
        return json.loads(body)

    def wait_remote(self, check, what, timeout=60):
        seen = []

        def probe():
            now = self.remote()
            if not seen or seen[-1] != now:
                seen.append(now)
            return now if check(now) else None
        try:
            return wait_until(probe, what, timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; states seen: {seen}") from None

    def turn_on(self):
        out = self.orvel("remote", "on")
        self.assertRegex(out, r"^remote=on state=[a-z_]+ url=")
        return self.wait_remote(lambda r: r["state"] == "on", "remote access on")

    def tunnel_files(self):
        return os.path.join(self.data, "orlun", "default")

    def read_tunnel_file(self, name):
        with open(os.path.join(self.tunnel_files(), name)) as f:
            return f.read()

    # The visitors' side.
    def visitor_context(self):
        return ssl.create_default_context(cafile=self.stand_in.issuer)

    def visit(self, name, method, path, headers=None, body=None, host=None):
        """One request through the public side to NAME (the TLS server name
        and, unless HOST, the Host): (status, headers, body, the certificate
        the visitor was shown in DER)."""
        conn = http.client.HTTPSConnection(name, 443, context=self.visitor_context(), timeout=30)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host or name)
            sent = dict(headers or {})
            if body is not None:
                body = json.dumps(body).encode()
                sent["Content-Type"] = "application/json"
                sent["Content-Length"] = str(len(body))
            for k, v in sent.items():
                conn.putheader(k, v)
            conn.endheaders(body)
            shown = conn.sock.getpeercert(binary_form=True)
            answer = conn.getresponse()
            data = answer.read()
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}, data, shown
        finally:
            conn.close()

    def public_name(self, state):
        self.assertTrue(state["url"].startswith("https://"), state)
        return state["url"][len("https://"):]


def not_after(der):
    from cryptography import x509
    return x509.load_der_x509_certificate(der).not_valid_after.replace(tzinfo=datetime.timezone.utc)


def listening_ports(pid):
    """The TCP ports process PID listens on at 127.0.0.1."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    ports = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            address, port = fields[1].split(":")
            if fields[3] == "0A" and fields[9] in inodes and address == "0100007F":
                ports.add(int(port, 16))
    return ports


class Tap:
    """Puts itself between the service's tunnel listener and whoever connects
    to it from this namespace, by an nftables redirection of the test's own,
    and keeps the first bytes each connection carried toward the listener."""

    MARK = 0x7e

    def __init__(self, port):
        self.port = port
        self.first = []
        self.server = socket.create_server(("127.0.0.1", 0))
        self.table = "orvel_tap_%d" % os.getpid()
        rules = (f"add table ip {self.table}\n"
                 f"add chain ip {self.table} out {{ type nat hook output priority -100; }}\n"
                 f"add rule ip {self.table} out ip daddr 127.0.0.1 tcp dport {port} meta mark != {self.MARK} "
                 f"redirect to :{self.server.getsockname()[1]}\n")
        p = subprocess.run(["nft", "-f", "-"], input=rules, capture_output=True, text=True)
        if p.returncode != 0:
            self.server.close()
            raise unittest.SkipTest("no nftables here: " + p.stderr.strip())
        threading.Thread(target=self.accept, daemon=True).start()

    def close(self):
        subprocess.run(["nft", "delete", "table", "ip", self.table], capture_output=True)
        self.server.close()

    def accept(self):
        while True:
            try:
                inbound, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.relay, args=(inbound,), daemon=True).start()

    def relay(self, inbound):
        outbound = socket.socket()
        outbound.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, self.MARK)
        outbound.connect(("127.0.0.1", self.port))
        record = bytearray()
        self.first.append(record)

        def pump(src, dst, keep):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    if keep is not None and len(keep) < 4096:
                        keep.extend(data[:4096 - len(keep)])
                    dst.sendall(data)
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        back = threading.Thread(target=pump, args=(outbound, inbound, None), daemon=True)
        back.start()
        pump(inbound, outbound, record)
        back.join(30)
        inbound.close()
        outbound.close()


class RemoteAccess(Remote):
    """One service with remote access on: provisioning, visitors, off and on."""

    def setUp(self):
        if not os.environ.get("ORVEL_DNS_NAMESPACE"):
            raise unittest.SkipTest("runs under tests/servers/dns.sh and names.sh")
        self.start()
        self.on = self.turn_on()
        self.name = self.public_name(self.on)

    def sign_in(self):
        status, _, body = self.service.request("GET", "/api/password", local=True)
        self.assertEqual(status, 200)
        password = json.loads(body)["password"]
        status, _, body, _ = self.visit(self.name, "POST", "/auth/login", {"Origin": "https://" + self.name},
                                        {"username": "orvel", "password": password})
        self.assertEqual(status, 200, body)
        return json.loads(body)["token"]

    def test_on_provisions_the_tunnel_and_keeps_its_secrets(self):
        asked = [(r["method"], r["path"]) for r in self.stand_in.requests()]
        self.assertEqual(asked[:3], [("POST", "/api/tunnel"), ("POST", "/api/tunnel/tunnel-1/certificate"),
                                     ("GET", "/api/tunnel/tunnel-1/certificate")])
        self.assertTrue(all(r["headers"].get("user-agent") == "orlun/0.7.0" for r in self.stand_in.requests()))
        self.assertEqual(self.on["enabled"], True)
        label, _, host = self.name.partition(".")
        self.assertEqual(host, "tunnel-1.tunnel.test")
        self.assertRegex(label, r"^[a-z0-9]{16}$")
        with open(os.path.join(self.profile, "remote-route"), "rb") as f:
            self.assertEqual(f.read(), label.encode())
        out = self.orvel("remote")
        self.assertEqual(out, f"remote=on state=on url=https://{self.name}\n")

        # The bridge attached with the token, serving the one route.
        attach = [e["message"] for e in self.stand_in.bridge()
                  if e["event"] == "message" and e["message"].get("type") == "attach"]
        token = self.read_tunnel_file("token").strip()
        self.assertEqual([(a["token"], a["routes"]) for a in attach], [(token, [label])])

        # The tunnel's files are the owner's alone.
        root = os.path.join(self.data, "orlun")
        self.assertEqual(os.stat(root).st_mode & 0o077, 0)
        seen = set()
        for folder, dirs, files in os.walk(root):
            for name in dirs + files:
                mode = os.stat(os.path.join(folder, name)).st_mode
                self.assertEqual(mode & 0o077, 0, f"{folder}/{name} is {oct(mode)}")
                seen.add(name)
        self.assertTrue({"token", "private-key.pem", "certificate.pem", "chain.pem", "tunnel.json"} <= seen, seen)
        self.assertNotIn("pending.json", seen)

        # Neither the token nor the key is in anything the service said or wrote.
        key = self.read_tunnel_file("private-key.pem")
        key_body = "".join(line for line in key.splitlines() if not line.startswith("-----"))
        # The key's first 48 characters are the same for every P-256 key;
        # the private part follows.
        secrets = {"the token": token, "the key": key_body, "the key's private part": key_body[48:96]}
        said = "\n".join(self.service.lines + self.answers)
        for folder, _, files in os.walk(self.profile):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    said += f.read().decode("latin-1")
        for what, secret in secrets.items():
            self.assertFalse(secret in said, f"{what} is in what the service said or wrote")

    def test_visitors_sign_in_and_are_kept_to_the_remote_routes(self):
        status, _, body, shown = self.visit(self.name, "GET", "/api/health")
        self.assertEqual(status, 200, body)
        with open(os.path.join(self.tunnel_files(), "certificate.pem")) as f:
            self.assertEqual(ssl.DER_cert_to_PEM_cert(shown).strip(), f.read().strip())
        self.assertEqual(self.visit(self.name, "GET", "/api/info")[0], 401)
        bearer = {"Authorization": "Bearer " + self.sign_in()}
        status, _, body, _ = self.visit(self.name, "GET", "/api/info", bearer)
        self.assertEqual(status, 200, body)
        info = json.loads(body)
        self.assertEqual((info["local"], info["remote"]), (False, {"enabled": True, "url": "https://" + self.name}))
        # The same sign-in names another host, or asks for what only this
        # computer may do.
        label, _, host = self.name.partition(".")
        for other in ("127.0.0.1:%d" % self.service.port, host, "other." + host, "localhost", self.name + ":8443"):
            with self.subTest(host=other):
                self.assertEqual(self.visit(self.name, "GET", "/api/info", bearer, host=other)[0], 421)
        for method, path in (("GET", "/api/hosts"), ("GET", "/api/password"), ("PUT", "/api/remote")):
            with self.subTest(route=path):
                body = {"enabled": False} if method == "PUT" else None
                self.assertEqual(self.visit(self.name, method, path, bearer, body)[0], 403)
        self.assertEqual(self.remote()["state"], "on")

    def test_a_name_of_no_route_is_reset(self):
        other = "other." + self.name.partition(".")[2]
        with self.assertRaises((ssl.SSLError, OSError)):
            self.visit(other, "GET", "/api/health")
        wait_until(lambda: [e for e in self.stand_in.bridge() if e["event"] == "message"
                            and e["message"].get("type") == "reset" and e["message"].get("code") == "unknown_route"],
                   "the client's reset of an unknown route", 30)

    def test_the_listener_gets_the_request_itself(self):
        ports = listening_ports(self.service.proc.pid) - {self.service.port}
        self.assertEqual(len(ports), 1, ports)
        tap = Tap(ports.pop())
        self.addCleanup(tap.close)
        status, _, _, _ = self.visit(self.name, "GET", "/api/health?tapped=1")
        self.assertEqual(status, 200)
        self.assertEqual(len(tap.first), 1)
        self.assertTrue(bytes(tap.first[0]).startswith(b"GET /api/health?tapped=1 HTTP/1.1\r\n"),
                        bytes(tap.first[0][:64]))

    def test_off_closes_the_tunnel_and_on_brings_the_same_address(self):
        # A visitor whose connection is open when remote access goes off.
        held = http.client.HTTPSConnection(self.name, 443, context=self.visitor_context(), timeout=30)
        self.addCleanup(held.close)
        held.request("GET", "/api/health")
        answer = held.getresponse()
        answer.read()
        self.assertEqual((answer.status, answer.will_close), (200, False))
        closed_before = sum(e["event"] == "closed" for e in self.stand_in.bridge())

        out = self.orvel("remote", "off", "--confirm")
        self.assertRegex(out, r"^remote=off state=[a-z_]+ url=")
        self.wait_remote(lambda r: r["state"] == "off" and r["enabled"] is False, "remote access off")
        wait_until(lambda: sum(e["event"] == "closed" for e in self.stand_in.bridge()) > closed_before,
                   "the bridge's close", 30)
        # The held connection is ended, and a new one finds no tunnel.
        try:
            ended = held.sock.recv(65536)
        except TimeoutError:
            self.fail("the visitor's connection stayed open after remote access went off")
        except (ssl.SSLError, OSError):
            ended = b""
        self.assertEqual(ended, b"")
        with self.assertRaises((ssl.SSLError, OSError)):
            self.visit(self.name, "GET", "/api/health")
        self.assertTrue([e for e in self.stand_in.bridge() if e["event"] == "visitor_refused"])
        self.assertEqual(self.service.request("GET", "/api/health")[0], 200)

        # On again: the saved tunnel and address, nothing created anew.
        again = self.turn_on()
        self.assertEqual(again["url"], self.on["url"])
        self.assertEqual(sum(r["path"] == "/api/tunnel" for r in self.stand_in.requests()), 1)
        self.assertEqual(self.visit(self.name, "GET", "/api/health")[0], 200)


class RemoteFaults(Remote):
    """Each fault with a stand-in and a service of its own."""

    def setUp(self):
        if not os.environ.get("ORVEL_DNS_NAMESPACE"):
            raise unittest.SkipTest("runs under tests/servers/dns.sh and names.sh")

    def test_a_dropped_bridge_is_attached_again_at_the_same_address(self):
        self.start()
        with Health(self.service) as health:
            on = self.turn_on()
            # The next opening is held back, so that its state is seen.
            self.stand_in.script({"bridge": {"upgrade_delay_ms": 1500}})
            self.stand_in.command({"do": "drop"})
            self.wait_remote(lambda r: r["state"] == "connecting", "connecting after the drop", 30)
            again = self.wait_remote(lambda r: r["state"] == "on", "on again by itself", 60)
            self.assertEqual(again["url"], on["url"])
            self.assertEqual(sum(e["event"] == "upgrade" for e in self.stand_in.bridge()), 2)
            self.assertEqual(self.visit(self.public_name(again), "GET", "/api/health")[0], 200)
            self.assertEqual(sum(r["path"] == "/api/tunnel" for r in self.stand_in.requests()), 1)
        self.assertEqual(health.bad, [])
        self.assertGreater(health.asked, 0)

    def test_a_tunnel_service_down_at_start_is_waited_for(self):
        self.start(stand_in_up=False)
        with Health(self.service) as health:
            out = self.orvel("remote", "on")
            self.assertRegex(out, r"^remote=on state=[a-z_]+ url=")
            waiting = self.wait_remote(lambda r: r["state"] == "setting_up" and r.get("reason") == UNREACHABLE,
                                       "setting up, the tunnel service unreachable", 90)
            self.assertIsNone(waiting.get("url"))
            self.stand_in.start()
            on = self.wait_remote(lambda r: r["state"] == "on", "on once the tunnel service is up", 90)
            self.assertEqual(self.visit(self.public_name(on), "GET", "/api/health")[0], 200)
        self.assertEqual(health.bad, [])

    def test_a_certificate_near_its_expiry_is_renewed(self):
        self.start(script={"certificate": {"days": 10}})
        with Health(self.service) as health:
            name = self.public_name(self.turn_on())
            saved = self.read_tunnel_file("certificate.pem")
            shown = self.visit(name, "GET", "/api/health")[3]
            now = datetime.datetime.now(datetime.timezone.utc)
            self.assertLess(not_after(shown) - now, datetime.timedelta(days=10, minutes=1))

            self.stand_in.script({"certificate": {"days": 90, "renew": True}})
            # Inside its last month the certificate is asked for every minute.
            renewed = wait_until(lambda: self.read_tunnel_file("certificate.pem") != saved and
                                 self.read_tunnel_file("certificate.pem"), "the renewed certificate saved", 150)
            shown = self.visit(name, "GET", "/api/health")[3]
            self.assertGreater(not_after(shown) - now, datetime.timedelta(days=89))
            self.assertEqual(ssl.DER_cert_to_PEM_cert(shown).strip(), renewed.strip())
            with open(os.path.join(self.tunnel_files(), "tunnel.json")) as f:
                expiry = json.load(f)["certificateExpiry"]
            self.assertEqual(expiry[:10], not_after(shown).strftime("%Y-%m-%d"))
            self.assertEqual(self.remote()["state"], "on")
        self.assertEqual(health.bad, [])

    def test_a_refused_provisioning_fails_without_retrying(self):
        refusal = json.dumps({"_tag": "Unauthorized", "message": "this computer may not make tunnels"})
        self.start(script={"faults": [{"status": 401, "body": refusal}]})
        with Health(self.service) as health:
            self.orvel("remote", "on")
            failed = self.wait_remote(lambda r: r["state"] == "failed", "failed", 60)
            self.assertEqual(failed["reason"], REJECTED)
            self.assertEqual(self.orvel("remote"), f'remote=on state=failed url=none reason="{REJECTED}"\n')
            self.assertEqual([(r["method"], r["path"]) for r in self.stand_in.requests()], [("POST", "/api/tunnel")])
        self.assertEqual(health.bad, [])


if __name__ == "__main__":
    ORVELCTL = os.path.abspath(sys.argv.pop(1))
    if os.environ.get("ORVEL_DNS_NAMESPACE") and not (resolves_here(API) and resolves_here("x.tunnel.test")):
        sys.exit(77)
    unittest.main()
