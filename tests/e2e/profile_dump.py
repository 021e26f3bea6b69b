#!/usr/bin/env python3
"""Every row of every table of a profile's database as sorted text lines,
with what differs from one run to the next set aside: the instants a run
writes (columns named *_ms, *_at and the like, and the mail's dates, which
the test corpus counts back from the present), the days those fall on, and
the server's UIDVALIDITY numbers, which Dovecot takes from the clock and
which appear in every message id; each is replaced by a fixed word.

    tests/e2e/profile_dump.py PROFILE_DB [UIDVALIDITY=NAME ...]
"""
import base64
import re
import sqlite3
import sys
import time

# Columns that hold an instant or a count of days; their values are set aside.
TIMED = re.compile(r"(_ms|_at|^at|^day|_day|^ts|^stamp|^when|^date|^time|^updated|^created|^expires|^since|"
                   r"^next|^last|^sent|^first|_time|_date)$", re.I)
# Columns that differ per profile or per server start: the server's port,
# the credential's and the profile's own random names.
OWN = {"port", "credential"}
OWN_OF = {("profile", "id")}
# Counts by day: which day a message falls on moves with the hour the test
# corpus was written, so these counts are summed over the days.
BY_DAY = {"scope_tally": "n", "correspondent_sent": "n"}
# FTS shadow tables hold the same words as the rows they index, in a packed
# form whose bytes follow row ids; their content is compared through the
# indexed tables themselves.
SHADOW = re.compile(r"_(data|idx|docsize|config|content|segments|segdir|stat)$")


def _value(v, names):
    if v is None:
        return "NULL"
    if isinstance(v, bytes):
        return "x'" + v.hex() + "'"
    if isinstance(v, str):
        for number, name in names.items():
            v = v.replace(number, name)
        return repr(v)
    return repr(v)


def _instant(v):
    """Whether a number reads as an instant or a day of the last years."""
    if not isinstance(v, int):
        return False
    now_ms = time.time() * 1000
    day = now_ms / 86_400_000
    return abs(v - now_ms) < 400 * 86_400_000 or abs(v - now_ms / 1000) < 400 * 86_400 or abs(v - day) < 400


def dump(path, names=None):
    """The sorted lines of the database at PATH; NAMES maps texts (the
    UIDVALIDITY numbers and their forms in ids) to fixed words."""
    names = dict(names or {})
    # A message id carries its folder in URL-safe base64 and its UIDVALIDITY
    # in decimal; both are replaced where they appear inside a text.
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        tables = [r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name")]
        lines = []
        for table in tables:
            if SHADOW.search(table) and any(table.startswith(t + "_") for t in tables):
                continue
            try:
                cur = db.execute(f'SELECT * FROM "{table}"')
            except sqlite3.OperationalError:
                continue  # a virtual table whose module this Python lacks
            columns = [d[0] for d in cur.description]
            rows = []
            for row in cur:
                cells = []
                for col, v in zip(columns, row):
                    if col in OWN or (table, col) in OWN_OF:
                        cells.append("-")
                    elif TIMED.search(col) and (v is None or _instant(v)):
                        cells.append("T" if v is not None else "NULL")
                    elif _instant(v):
                        cells.append("T")
                    else:
                        cells.append(_value(v, names))
                rows.append(cells)
            if table in BY_DAY:
                at = columns.index(BY_DAY[table])
                sums = {}
                for cells in rows:
                    key = tuple(cells[:at] + cells[at + 1:])
                    sums[key] = sums.get(key, 0) + int(cells[at])
                rows = [list(key[:at]) + [repr(n)] + list(key[at:]) for key, n in sums.items()]
            lines.extend(sorted(table + "(" + ",".join(columns) + "): " + " | ".join(cells) for cells in rows))
        return lines
    finally:
        db.close()


def uidvalidity_names(folders):
    """Fixed words for the (folder name, UIDVALIDITY) pairs of a server."""
    out = {}
    for i, (_, number) in enumerate(sorted(folders)):
        out[f":{number}:"] = f":V{i}:"
        out[f"{number}"] = f"V{i}"
    return out


if __name__ == "__main__":
    pairs = dict(a.split("=", 1) for a in sys.argv[2:])
    for line in dump(sys.argv[1], pairs):
        print(line)
