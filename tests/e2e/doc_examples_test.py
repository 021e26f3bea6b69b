#!/usr/bin/env python3
"""The examples of the command reference print what the program prints.

Every ```console block of docs/orvelctl.md is a session on one
demonstration profile: its "$ orvelctl --profile P ..." lines are run in
the order of the page (the first block makes the profile), each followed by
the lines it prints, standard error included. An output line "..." stands
for any number of lines, and "..." inside a line for any text (times,
versions, paths), so the page shows only what stays the same on every
machine.

    tests/e2e/doc_examples_test.py ORVELCTL docs/orvelctl.md
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None
PAGE = None
SKIP = "..."


def blocks(text):
    """(line number, [(command words, expected lines)]) per console block."""
    found, steps, indent, start = [], None, "", 0
    for number, line in enumerate(text.splitlines(), 1):
        if steps is None:
            if line.strip() == "```console":
                # A block inside a list item is indented as the item is.
                steps, indent, start = [], line[:line.index("`")], number
            continue
        line = line[len(indent):] if line.startswith(indent) else line
        if line.strip() == "```":
            found.append((start, steps))
            steps = None
        elif line.startswith("$ "):
            steps.append((shlex.split(line[2:]), []))
        elif steps:
            steps[-1][1].append(line)
        else:
            raise ValueError(f"line {number}: output before the first command of the block")
    return found


def pattern(line):
    return re.compile("".join(".*" if part == SKIP else re.escape(part)
                              for part in re.split(r"(\.\.\.)", line)) + r"\Z")


def matches(expected, got):
    """Whether the lines `got` are `expected`, "..." lines skipping any number."""
    if not expected:
        return not got
    if expected[0] == SKIP:
        return any(matches(expected[1:], got[i:]) for i in range(len(got) + 1))
    return bool(got) and pattern(expected[0]).match(got[0]) is not None and matches(expected[1:], got[1:])


class DocExamples(unittest.TestCase):
    def test_every_console_example_prints_what_the_page_shows(self):
        with open(PAGE, encoding="utf-8") as page:
            found = blocks(page.read())
        self.assertTrue(found, "the page has no console examples")
        with tempfile.TemporaryDirectory() as scratch:
            profile = os.path.join(scratch, "P")
            # A home of its own: no command here may reach the person's profile.
            env = dict(os.environ, HOME=os.path.join(scratch, "home"), XDG_DATA_HOME="")
            env.pop("ORVEL_LOG", None)
            for start, steps in found:
                for words, expected in steps:
                    with self.subTest(line=start, command=" ".join(words)):
                        self.assertEqual(words[:3], ["orvelctl", "--profile", "P"])
                        run = subprocess.run([PROGRAM, "--profile", profile, *words[3:]], cwd=scratch, env=env,
                                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                             timeout=300)
                        got = run.stdout.splitlines()
                        self.assertTrue(matches(expected, got),
                                        "the page shows:\n" + "\n".join(expected) + "\nthe program printed:\n" +
                                        "\n".join(got))


class Matching(unittest.TestCase):
    def test_skipped_lines_and_elided_text(self):
        cases = [
            (["a=1"], ["a=1"], True),
            (["a=1"], ["a=2"], False),
            (["a=..."], ["a=12.5"], True),
            (["...", "c"], ["a", "b", "c"], True),
            (["...", "c"], [], False),
            (["a", "..."], ["a"], True),
            (["a"], ["a", "b"], False),
            (["x.y"], ["xzy"], False),
        ]
        for expected, got, want in cases:
            with self.subTest(expected=expected, got=got):
                self.assertEqual(matches(expected, got), want)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    PAGE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
