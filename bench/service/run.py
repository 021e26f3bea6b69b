#!/usr/bin/env python3
"""The local service beside its bare Boost.Beast peers, in one run.

Makes a demonstration profile (`orvelctl demo init`, `sync --once`), then:
  - round trip: the in-process engine client answering {"Directory":null} on the
    profile (engine_directory, the service not running), then the same command over
    /api/connect of `orvelctl serve` on the profile, and the same message sent to a
    bare Beast WebSocket echo (bench/peers/beast_echo.cpp), as is and padded to the
    size of the service's answer; rounds interleaved, one client (service_client rtt)
    for all;
  - fan-out: N sockets attached to the service; one of them mutes and unmutes a
    conversation in turn, and each round lasts until every socket has had the
    "notice" frame the change brings (service_client fanout);
  - health: GET /api/health on kept-alive connections, the service and a bare Beast
    HTTP server answering the same bytes (bench/peers/beast_health.cpp) each bound to
    one core (taskset), the load generator (service_client http) on other cores;
    rounds interleaved.
The service is started and found as the tests do (tests/servers/service.py). The round trip
and the fan-out are measured twice: the service as built, and with TCP_NODELAY set on the
sockets it accepts (nodelay_preload.so, loaded with LD_PRELOAD), the peers' setting.

    ./dev build release --target orvelctl service_client engine_directory beast_echo beast_health \\
        nodelay_preload
    bench/service/run.py [--build build/release] [--count N] [--rounds N] [--clients N]
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))
from service import Service  # noqa: E402


def figures(cmd, timeout=600):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if p.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({p.returncode}): {p.stderr.strip()} {p.stdout.strip()}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def demo_profile(orvelctl, scratch):
    profile = os.path.join(scratch, "profile")
    at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    for step in (["demo", "init", "--seed", "7", "--at", at, "--scale", "1"], ["sync", "--once"]):
        subprocess.run([orvelctl, "--profile", profile, *step], check=True, capture_output=True, timeout=300)
    return profile


class Peer:
    """A peer program that prints its port and serves until killed."""

    def __init__(self, cmd, core=None):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        if core is not None:
            pin(self.proc.pid, core)

    def close(self):
        self.proc.kill()
        self.proc.wait(30)


def pin(pid, cores):
    subprocess.run(["taskset", "-a", "-p", "-c", cores, str(pid)], check=True, capture_output=True)


def raw_answer(port, path):
    """The bytes of one answer to GET PATH, as the service sent them."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    # Asked to close, the service says so; the peer answers kept-alive
    # requests, as the load generator sends them, as the service does.
    head, body = data.split(b"\r\n\r\n", 1)
    lines = [l for l in head.split(b"\r\n") if not l.lower().startswith(b"connection:")]
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def a_conversation(orvelctl, profile):
    """The key of one conversation of a folder of the demonstration profile."""
    p = subprocess.run([orvelctl, "--profile", profile, "list", "--scope", "personal:money"],
                       check=True, capture_output=True, text=True, timeout=120)
    thread, account = p.stdout.splitlines()[0].split("\t")[:2]
    return {"account": account, "id": thread}


def spread(values):
    return f"{statistics.median(values):,.1f}" + (f" ({min(values):,.1f}–{max(values):,.1f})" if len(values) > 1 else "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--count", type=int, default=5000, help="round trips per round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--clients", type=int, default=60)
    ap.add_argument("--fan-rounds", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--core", default="2", help="the one core of the health servers")
    ap.add_argument("--client-cores", default="4-5")
    ap.add_argument("--keep", help="a folder to keep the profile in")
    ap.add_argument("--only", choices=["rtt", "fanout", "health"], action="append")
    args = ap.parse_args()
    only = set(args.only or ["rtt", "fanout", "health"])

    bin_dir = os.path.join(args.build, "bin")
    prog = {n: os.path.join(bin_dir, n) for n in
            ("orvelctl", "service_client", "engine_directory", "beast_echo", "beast_health",
             "nodelay_preload.so")}
    scratch = args.keep or tempfile.mkdtemp(prefix="orvel-service-bench-")
    profile = os.path.join(scratch, "profile")
    if not os.path.isdir(profile):
        profile = demo_profile(prog["orvelctl"], scratch)
    key = a_conversation(prog["orvelctl"], profile)
    client = ["taskset", "-c", args.client_cores, prog["service_client"]]
    out = {}

    preload = {"LD_PRELOAD": prog["nodelay_preload.so"]}
    if "rtt" in only:
        out["engine"] = [figures([prog["engine_directory"], profile, str(args.count)]) for _ in range(args.rounds)]
        echo = Peer([prog["beast_echo"]])
        try:
            for name, env in (("service", None), ("service, no delay", preload)):
                with Service(prog["orvelctl"], profile, env=env) as svc:
                    auth = ["--header", "Authorization: Bearer " + svc.secret]
                    for _ in range(args.rounds):
                        s = figures(client + ["rtt", "--port", str(svc.port), "--hello", "--count", str(args.count)]
                                    + auth)
                        out.setdefault(name, []).append(s)
                        out.setdefault("echo", []).append(figures(client + ["rtt", "--port", str(echo.port),
                                                                            "--echo", "--count", str(args.count)]))
                        pad = max(0, s["reply_bytes"] - s["request_bytes"] - len(',"pad":""'))
                        out.setdefault("echo padded", []).append(figures(
                            client + ["rtt", "--port", str(echo.port), "--echo", "--pad", str(pad),
                                      "--count", str(args.count)]))
        finally:
            echo.close()

    if "fanout" in only:
        mute = [json.dumps({"Mute": {"key": key, "on": on}}) for on in (True, False)]
        for name, env in (("fanout", None), ("fanout, no delay", preload)):
            with Service(prog["orvelctl"], profile, env=env) as svc:
                cmd = client + ["fanout", "--port", str(svc.port), "--clients", str(args.clients),
                                "--rounds", str(args.fan_rounds), "--header", "Authorization: Bearer " + svc.secret]
                for m in mute:
                    cmd += ["--command", m]
                out[name] = figures(cmd)

    if "health" in only:
        with Service(prog["orvelctl"], profile) as svc:
            answer_file = os.path.join(scratch, "health.http")
            with open(answer_file, "wb") as f:
                f.write(raw_answer(svc.port, "/api/health"))
            out["health_answer"] = open(answer_file, "rb").read().decode()
            pin(svc.proc.pid, args.core)
            peer = Peer([prog["beast_health"], answer_file], core=args.core)
            try:
                load = ["http", "--connections", str(args.connections), "--threads", "2",
                        "--seconds", str(args.seconds)]
                out["health service"], out["health peer"] = [], []
                for _ in range(args.rounds):
                    out["health service"].append(figures(client + load + ["--port", str(svc.port)]))
                    out["health peer"].append(figures(client + load + ["--port", str(peer.port)]))
            finally:
                peer.close()

    print(json.dumps(out, indent=1))
    if "rtt" in only:
        print("\n| round trip | median µs | p99 µs | answer bytes |\n|---|---|---|---|")
        rows = [(name, out[name], "") for name in ("engine", "service", "service, no delay", "echo", "echo padded")]
        rows.insert(1, ("engine, answer written", out["engine"], "written_"))
        for name, rs, field in rows:
            print(f"| {name} | {spread([r[field + 'median_us'] for r in rs])} | "
                  f"{spread([r[field + 'p99_us'] for r in rs])} | {rs[0].get('reply_bytes', '')} |")
    if "fanout" in only:
        print("\n| fan-out | clients | rounds | last: median / p99 µs | last but the sender: median / p99 µs |"
              " the sender µs | median client µs |\n|---|---|---|---|---|---|---|")
        for name in ("fanout", "fanout, no delay"):
            f = out[name]
            print(f"| {name} | {f['clients']} | {f['rounds']} | {f['last_median_us']:,.1f} / {f['last_p99_us']:,.1f} | "
                  f"{f['others_last_median_us']:,.1f} / {f['others_last_p99_us']:,.1f} | {f['sender_median_us']:,.1f} | "
                  f"{f['each_median_us']:,.1f} |")
    if "health" in only:
        print("\n| health | requests/s |\n|---|---|")
        for name in ("health service", "health peer"):
            print(f"| {name} | {spread([r['per_second'] for r in out[name]])} |")


if __name__ == "__main__":
    main()
