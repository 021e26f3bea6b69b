#!/usr/bin/env python3
"""Fails on an #include that goes up the layer order of cmake/layers.txt.

  check_layers.py ROOT [LAYERS]   check ROOT's src/, apps/ and bench/
  check_layers.py --self-test     check the checker on small trees of its own

Every `#include "x/..."` whose first folder x is a component of the list is
checked: x must be the including file's own component or sit on an earlier
line. A file under src/<c>/ belongs to component c, under apps/<c>/ to c, and
under bench/ to the benchmarks, above every component. Each refusal names the
file and line; the exit status is 1 when there is one.
"""

import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')
SOURCES = (".cpp", ".hpp", ".h", ".cc", ".inc")
TOP = "bench"
# Test-only support: reachable from tests and test helpers of every component
# (whatever their layer), from nothing else.
TEST_ONLY = "orvel_testing"
TEST_FILE = re.compile(r"(_test\.cpp|_fuzz\.cpp|testing\.hpp|_test_fixture\.hpp)$")


def read_layers(path):
    """Each component's line number in the list (its layer)."""
    layer = {}
    with open(path, encoding="utf-8") as f:
        n = 0
        for raw in f:
            line = raw.split("#", 1)[0].split()
            if not line:
                continue
            for name in line:
                if name in layer:
                    raise SystemExit(f"{path}: {name} is listed twice")
                layer[name] = n
            n += 1
    layer[TOP] = n
    return layer


def owner(rel):
    """The component a file belongs to, from its path below the root."""
    parts = rel.split("/")
    if parts[0] in ("src", "apps") and len(parts) > 2:
        return parts[1]
    if parts[0] == "bench":
        return TOP
    return None


def check(root, layers_path):
    """The refusals for the tree at root, one text each, in file order."""
    layer = read_layers(layers_path)
    problems = []
    for top in ("src", "apps", "bench"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                me = owner(rel)
                if me is None:
                    continue
                if me not in layer:
                    problems.append(f"{rel}: component {me} is not in the layer list")
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, text in enumerate(f, 1):
                        m = INCLUDE.match(text)
                        if not m or m.group(1) not in layer or m.group(1) == me:
                            continue
                        other = m.group(1)
                        if other == TEST_ONLY:
                            if not TEST_FILE.search(name):
                                problems.append(
                                    f"{rel}:{number}: {me} includes {other}, which only tests may")
                            continue
                        if layer[other] > layer[me]:
                            problems.append(
                                f"{rel}:{number}: {me} includes {other}, a higher layer")
                        elif layer[other] == layer[me]:
                            problems.append(
                                f"{rel}:{number}: {me} includes {other}, of its own layer")
    return problems


def self_test():
    layers = "# comment\nlow\norvel_testing\nmid_a mid_b  # two of one layer\nhigh\n"
    cases = [
        ("downward and own includes pass",
         {"src/high/h.cpp": '#include "mid_a/a.hpp"\n#include "low/l.hpp"\n#include "high/h.hpp"\n',
          "src/mid_a/a.cpp": '#include <vector>\n#include "gtest/gtest.h"\n#include "low/x/y.hpp"\n',
          "bench/bench_x.cpp": '#include "high/h.hpp"\n'},
         []),
        ("an upward include is named by file and line",
         {"src/low/l.hpp": '#pragma once\n\n  #  include "high/h.hpp"\n'},
         ["src/low/l.hpp:3: low includes high, a higher layer"]),
        ("components of one layer stay apart",
         {"src/mid_b/sub/b.cpp": '// x\n#include "mid_a/a.hpp"\n'},
         ["src/mid_b/sub/b.cpp:2: mid_b includes mid_a, of its own layer"]),
        ("nothing includes the benchmarks",
         {"apps/high/main.cpp": '#include "bench/x.hpp"\n'},
         ["apps/high/main.cpp:1: high includes bench, a higher layer"]),
        ("only tests reach the test support",
         {"src/low/l_test.cpp": '#include "orvel_testing/t.hpp"\n',
          "src/mid_a/testing.hpp": '#include "orvel_testing/t.hpp"\n',
          "src/mid_a/a.cpp": '#include "orvel_testing/t.hpp"\n'},
         ["src/mid_a/a.cpp:1: mid_a includes orvel_testing, which only tests may"]),
        ("a component missing from the list is refused",
         {"src/stray/s.cpp": '#include "low/l.hpp"\n'},
         ["src/stray/s.cpp: component stray is not in the layer list"]),
    ]
    failed = 0
    for title, files, want in cases:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            listing = os.path.join(root, "layers.txt")
            with open(listing, "w", encoding="utf-8") as f:
                f.write(layers)
            got = check(root, listing)
        if got != want:
            failed += 1
            print(f"FAIL {title}: got {got}, want {want}")
    print(f"{len(cases) - failed} of {len(cases)} cases pass")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    layers_path = argv[2] if len(argv) == 3 else os.path.join(root, "cmake", "layers.txt")
    problems = check(root, layers_path)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the order of {layers_path}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
