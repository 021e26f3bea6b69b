#!/usr/bin/env python3
"""The program starts without loading the libraries of the commands it is not
running: neither libcurl (the HTTP client), GMime with GLib/GObject (the
MIME reader), libidn2 (international domain names) nor the date library (the
zone database) is loaded by `--help` or by an offline search of a
demonstration profile; the dynamic loader's own trace tells which files it
opened. A read that ends the process at once still hands over all its
output, its errors and its exit code.

    tests/e2e/startup_test.py ORVELCTL
"""
import os
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None
LAZY = ("libcurl.so", "libgmime-3.0.so", "libglib-2.0.so", "libgobject-2.0.so", "libidn2.so", "libdate-tz.so")


def loaded(*args):
    env = dict(os.environ, LD_DEBUG="files")
    run = subprocess.run([PROGRAM, *args], env=env, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError(f"{args} exited {run.returncode}: {run.stderr[-2000:]}")
    names = set()
    for line in run.stderr.splitlines():
        if "file=" in line:
            names.add(line.split("file=", 1)[1].split()[0])
    return names


def demo_profile(scratch):
    """A synced demonstration profile in the folder SCRATCH; its path."""
    profile = os.path.join(scratch, "profile")
    for step in (["demo", "init", "--seed", "7", "--at", "2024-03-01T09:30:00Z", "--scale", "1"],
                 ["sync", "--once"]):
        subprocess.run([PROGRAM, "--profile", profile, *step], check=True, capture_output=True, timeout=120)
    return profile


class Startup(unittest.TestCase):
    def assert_none_lazy(self, names):
        self.assertTrue(any(n.startswith("libc.so") for n in names), names)
        for lib in LAZY:
            self.assertFalse([n for n in names if n.startswith(lib)], f"{lib} loaded: {sorted(names)}")

    def test_help_loads_neither(self):
        self.assert_none_lazy(loaded("--help"))

    def test_offline_search_loads_neither(self):
        with tempfile.TemporaryDirectory() as scratch:
            profile = demo_profile(scratch)
            self.assert_none_lazy(loaded("--profile", profile, "search", "Meridian", "--offline"))

    def test_reads_that_end_at_once_still_report(self):
        # A read ends the process as soon as its output is out: every line and
        # the exit code still reach the caller, and a failed write still fails.
        with tempfile.TemporaryDirectory() as scratch:
            profile = demo_profile(scratch)
            stats = subprocess.run([PROGRAM, "--profile", profile, "stats"], capture_output=True, text=True,
                                   timeout=60)
            self.assertEqual(stats.returncode, 0, stats.stderr)
            line = stats.stdout.strip()
            self.assertRegex(line, r"^accounts=\d+,conversations=\d+$")
            cases = [
                ("expected counts", ["stats", "--expect", line], 0, line + "\n", ""),
                ("other counts", ["stats", "--expect", "accounts=0,conversations=0"], 1, line + "\n",
                 f"orvelctl: expected accounts=0,conversations=0, got {line}\n"),
                ("search", ["search", "Meridian", "--offline"], 0, None, ""),
                ("unknown operation", ["op", "show", "99999"], 1, "", "orvelctl: unknown operation\n"),
            ]
            for name, words, code, out, err in cases:
                with self.subTest(name):
                    run = subprocess.run([PROGRAM, "--profile", profile, *words], capture_output=True, text=True,
                                         timeout=60)
                    self.assertEqual(run.returncode, code, run.stderr)
                    if out is not None:
                        self.assertEqual(run.stdout, out)
                    if err is not None:
                        self.assertEqual(run.stderr, err)
                    if name == "search":
                        self.assertGreater(len(run.stdout.splitlines()), 0)
                        again = subprocess.run([PROGRAM, "--profile", profile, *words], capture_output=True,
                                               text=True, timeout=60)
                        self.assertEqual(again.stdout, run.stdout)
            with open("/dev/full", "w") as full:
                run = subprocess.run([PROGRAM, "--profile", profile, "stats"], stdout=full, stderr=subprocess.PIPE,
                                     text=True, timeout=60)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stderr, "orvelctl: cannot write the output\n")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
