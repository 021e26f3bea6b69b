#!/usr/bin/env python3
"""The search_mail agent tool beside the same search through the command line
and through the engine in-process, in one run.

Makes a demonstration profile (`orvelctl demo init`, `sync --once`) and picks a
search word from it (the longest word of the newest conversation's subject),
then measures the same search three ways:
  - engine: the SearchMail command the tool sends, through the in-process engine
    client (engine_search; the service not running);
  - MCP: `tools/call search_mail` over HTTP to `orvelctl serve` on the profile
    (POST /mcp with the local secret, one MCP session per agent, one kept-alive
    connection per agent, Python's http.client);
  - command line: `orvelctl search-mail WORD` as a fresh process on the profile,
    the service stopped (the command line refuses a profile a service has open).
Each way gives the median and p99 of one call at a time, and the calls a second
with 8 agents at once (8 client processes over their own connections for MCP, 8
loops each starting the command line in turn, 8 commands outstanding for the
engine). The command line opens the profile alone, so of 8 processes started at
once all but one are refused; those refusals a second are counted apart. The service is started and found as the tests do
(tests/servers/service.py).

    ./dev build release --target orvelctl engine_search
    bench/mcp/run.py [--build build/release] [--count N] [--seconds S] [--agents N]
"""

import argparse
import http.client
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))
from service import Service  # noqa: E402

PROTOCOL = "2025-11-25"


def demo_profile(orvelctl, scratch):
    profile = os.path.join(scratch, "profile")
    at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    for step in (["demo", "init", "--seed", "7", "--at", at, "--scale", "1"], ["sync", "--once"]):
        subprocess.run([orvelctl, "--profile", profile, *step], check=True, capture_output=True, timeout=300)
    return profile


class Agent:
    """One MCP session over one kept-alive connection."""

    def __init__(self, port, secret):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.headers = {"Host": f"127.0.0.1:{port}", "Authorization": f"Bearer {secret}",
                        "Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        self.next_id = 0
        answer, headers = self.send("initialize", {"protocolVersion": PROTOCOL, "capabilities": {},
                                                   "clientInfo": {"name": "bench", "version": "1"}})
        self.headers["Mcp-Session-Id"] = headers["mcp-session-id"]
        self.headers["MCP-Protocol-Version"] = PROTOCOL
        self.notify("notifications/initialized")

    def send(self, method, params):
        self.next_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        self.conn.request("POST", "/mcp", body=body, headers=self.headers)
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise SystemExit(f"{method}: HTTP {r.status} {data[:200]!r}")
        return json.loads(data), {k.lower(): v for k, v in r.getheaders()}

    def notify(self, method):
        self.conn.request("POST", "/mcp", body=json.dumps({"jsonrpc": "2.0", "method": method}),
                          headers=self.headers)
        r = self.conn.getresponse()
        r.read()

    def search(self, word):
        answer, _ = self.send("tools/call", {"name": "search_mail", "arguments": {"query": word}})
        result = answer.get("result")
        if result is None or result.get("isError"):
            raise SystemExit(f"search_mail failed: {answer}")
        return result


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def mcp_round_trip(port, secret, word, count, warm):
    agent = Agent(port, secret)
    us = []
    for i in range(warm + count):
        t0 = time.perf_counter()
        agent.search(word)
        if i >= warm:
            us.append((time.perf_counter() - t0) * 1e6)
    return us


def mcp_load_worker(args):
    """(calls done, 0, the failure if one ended the run)."""
    port, secret, word, seconds, start = args
    done = 0
    try:
        agent = Agent(port, secret)
        agent.search(word)
        while time.time() < start:
            time.sleep(0.001)
        end = start + seconds
        while time.time() < end:
            agent.search(word)
            done += 1
    except (Exception, SystemExit) as e:  # noqa: BLE001 - reported with the figures
        return done, 0, str(e)
    return done, 0, None


def cli_search(orvelctl, profile, word):
    p = subprocess.run([orvelctl, "--profile", profile, "search-mail", word], capture_output=True, text=True,
                       timeout=120)
    if p.returncode != 0 or "page=0" not in p.stdout:
        raise SystemExit(f"orvelctl search-mail failed: {p.stderr.strip()} {p.stdout.strip()}")
    return p.stdout


def cli_round_trip(orvelctl, profile, word, count, warm):
    us = []
    for i in range(warm + count):
        t0 = time.perf_counter()
        cli_search(orvelctl, profile, word)
        if i >= warm:
            us.append((time.perf_counter() - t0) * 1e6)
    return us


def cli_load_worker(args):
    """(searches done, runs refused because another process had the profile)."""
    orvelctl, profile, word, seconds, start = args
    while time.time() < start:
        time.sleep(0.001)
    done = refused = 0
    end = start + seconds
    while time.time() < end:
        p = subprocess.run([orvelctl, "--profile", profile, "search-mail", word], capture_output=True, text=True,
                           timeout=120)
        if p.returncode == 0 and "page=0" in p.stdout:
            done += 1
        elif "has this profile open" in p.stderr:
            refused += 1
        else:
            return done, refused, p.stderr.strip()
    return done, refused, None


def at_once(worker, args, agents, seconds):
    """(calls a second, refusals a second) over all agents."""
    start = time.time() + 2.0
    with multiprocessing.Pool(agents) as pool:
        counts = pool.map(worker, [(*args, seconds, start)] * agents)
    failures = [c[2] for c in counts if c[2]]
    if failures:
        raise SystemExit(f"an agent failed: {failures[0]}")
    return sum(c[0] for c in counts) / seconds, sum(c[1] for c in counts) / seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--count", type=int, default=2000, help="round trips per way (the command line: a tenth)")
    ap.add_argument("--warm", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--agents", type=int, default=8)
    ap.add_argument("--word", help="the search word; else one from the profile")
    o = ap.parse_args()
    orvelctl = os.path.join(o.build, "bin", "orvelctl")
    engine_search = os.path.join(o.build, "bin", "engine_search")
    with tempfile.TemporaryDirectory() as scratch:
        profile = demo_profile(orvelctl, scratch)
        word = o.word
        with Service(orvelctl, profile) as svc:
            if word is None:
                agent = Agent(svc.port, svc.secret)
                answer, _ = agent.send("tools/call", {"name": "list_conversations", "arguments": {"limit": 1}})
                subject = answer["result"]["structuredContent"]["conversations"][0]["subject"]
                word = max(subject.split(), key=len).strip(".,:;!?\"'()")
            hits = len(Agent(svc.port, svc.secret).search(word)["structuredContent"]["conversations"])
            mcp_us = mcp_round_trip(svc.port, svc.secret, word, o.count, o.warm)
            mcp_rate = at_once(mcp_load_worker, (svc.port, svc.secret, word), o.agents, o.seconds)
        cli_count = max(20, o.count // 10)
        cli_us = cli_round_trip(orvelctl, profile, word, cli_count, 5)
        cli_rate = at_once(cli_load_worker, (orvelctl, profile, word), o.agents, o.seconds)
        p = subprocess.run([engine_search, profile, word, str(o.count), str(o.warm), str(o.agents)],
                           capture_output=True, text=True, timeout=600)
        if p.returncode != 0:
            raise SystemExit(f"engine_search failed: {p.stderr.strip()} {p.stdout.strip()}")
        engine = json.loads(p.stdout.strip().splitlines()[-1])
    print(json.dumps({
        "word": word, "hits": hits, "engine_hits": engine["hits"], "agents": o.agents,
        "engine": {"count": engine["count"], "median_us": engine["median_us"], "p99_us": engine["p99_us"],
                   "per_s": engine["per_s"]},
        "mcp": {"count": len(mcp_us), "median_us": statistics.median(mcp_us), "p99_us": percentile(mcp_us, 99),
                "per_s": mcp_rate[0]},
        "cli": {"count": len(cli_us), "median_us": statistics.median(cli_us), "p99_us": percentile(cli_us, 99),
                "per_s": cli_rate[0], "refused_per_s": cli_rate[1]},
    }, indent=2))


if __name__ == "__main__":
    main()
