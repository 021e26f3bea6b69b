#!/usr/bin/env python3
"""Writes src/orvel_api/providers_table.cpp from the provider lists beside it.

Run from the repository's root:  python3 tools/providers/generate.py
With --check it only checks the lists and prints the summary; with --verify
it also fails when src/orvel_api/providers_table.cpp differs from what it
would write (a CTest test runs it so).
The lists are providers_*.txt (one provider a line, fields separated by "|")
and lists.txt (the long domain lists that a line names as @NAME). The script
checks the rules every table must keep, prints a summary of the tables and
writes the C++ file; it stops without writing when a rule is broken.

Fields of a provider line, in order:
  id | name | access | imap | smtp | password | login | source | app password
  page | imap switch | domains | mx suffixes | note | colour
access: G Google, M Microsoft, P Password, B Bridge, N NoImap.
A server is HOST:PORT, T:PREFIX,SUFFIX:PORT for a host made from the mail
domain, or @:PORT when the host differs per customer account; the port gives
the security (993, 465, 994 TLS from the first byte; 143, 587, 25 STARTTLS),
and a trailing !i or !s says it outright.
password: M mailbox (the default), A app password, T app password that needs
two-factor sign-in, N not used. login: A address (default), L local part,
I issued by the provider. source: K known provider (default), C autoconfig.
imap switch: empty for none, + for a switch without a page, or the page.
"""

import collections
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "src", "orvel_api", "providers_table.cpp")

ACCESS = {"G": "Google", "M": "Microsoft", "P": "Password", "B": "Bridge", "N": "NoImap"}
PASSWORD = {"M": "Mailbox", "A": "AppPassword", "T": "AppPasswordTwoFactor", "N": "NotUsed"}
LOGIN = {"A": "Address", "L": "LocalPart", "I": "Issued"}
SOURCE = {"K": "KnownProvider", "C": "Autoconfig"}
IMPLICIT_PORTS = {993, 465, 994}

# Suffixes that more than one provider's hosts use. Shared ones answer no
# provider; the others name the provider to report.
SHARED = {"gmx.net", "synacor.com", "cogeco.ca", "t-online.de", "yahoodns.net", "cloudfilter.net",
          "antispamcloud.com", "mail.ru", "qq.com", "amazonaws.com"}
UNNAMED = {"kundenserver.de": "ionos", "123-reg.co.uk": "123-reg"}
CHOSEN = {"protonmail.ch": "proton-business", "yandex.net": "yandex-360", "mxmail.netease.com": "netease-enterprise",
          "mail.ovh.net": "ovh-eu", "titan.email": "titan-email", "infomaniak.ch": "infomaniak-mail",
          "sinamail.sina.com.cn": "sina"}

errors = []


def fail(msg):
    errors.append(msg)


def read_lists():
    lists, name = {}, None
    with open(os.path.join(HERE, "lists.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            if line.startswith("@"):
                name = line
                lists[name] = []
            else:
                lists[name].extend(line.split())
    return lists


def server(spec, pid):
    if not spec:
        return None
    sec = None
    m = re.fullmatch(r"(.*):(\d+)(?:!([is]))?", spec)
    if not m:
        fail(f"{pid}: bad server {spec!r}")
        return None
    host, port, flag = m.group(1), int(m.group(2)), m.group(3)
    if flag:
        sec = "Implicit" if flag == "i" else "Starttls"
    else:
        sec = "Implicit" if port in IMPLICIT_PORTS else "Starttls"
    if host == "@":
        form = ("Account",)
    elif host.startswith("T:"):
        prefix, suffix = host[2:].split(",")
        form = ("Template", prefix, suffix)
    else:
        form = ("Fixed", host)
    return {"host": form, "port": port, "security": sec}


def read_providers(lists):
    rows = []
    for path in sorted(p for p in os.listdir(HERE) if p.startswith("providers_") and p.endswith(".txt")):
        with open(os.path.join(HERE, path), encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                line = line.rstrip("\n")
                if not line or line.startswith("#"):
                    continue
                cols = line.split("|")
                if len(cols) != 14:
                    fail(f"{path}:{n}: {len(cols)} fields")
                    continue
                pid, name, acc, imap, smtp, pw, login, src, page, switch, doms, mx, note, color = cols
                if acc not in ACCESS or (pw or "M") not in PASSWORD or (login or "A") not in LOGIN or (src or "K") not in SOURCE:
                    fail(f"{path}:{n}: fields out of place")
                    continue
                domains = []
                for d in doms.split():
                    domains.extend(lists[d] if d.startswith("@") else [d])
                rows.append({
                    "id": pid, "name": name, "access": ACCESS[acc], "imap": server(imap, pid),
                    "smtp": server(smtp, pid), "password": PASSWORD[pw or "M"], "login": LOGIN[login or "A"],
                    "source": SOURCE[src or "K"], "page": page or None,
                    "switch": None if not switch else ("" if switch == "+" else switch),
                    "domains": domains, "mx": mx.split(), "note": note or None, "color": color or None,
                })
    return rows


def check(rows):
    ids = [r["id"] for r in rows]
    if len(set(ids)) != len(ids):
        fail("ids repeat: " + ", ".join(i for i, c in collections.Counter(ids).items() if c > 1))
    for r in rows:
        if not re.fullmatch(r"[a-z0-9-]{1,25}", r["id"]):
            fail(f"{r['id']}: bad id")
        if len(r["name"]) > 31:
            fail(f"{r['id']}: name longer than 31")
        if r["note"] and len(r["note"]) > 91:
            fail(f"{r['id']}: note of {len(r['note'])} characters")
        if r["color"] and not re.fullmatch(r"#[0-9A-F]{6}", r["color"]):
            fail(f"{r['id']}: bad colour")
        if (r["imap"] is None) != (r["smtp"] is None):
            fail(f"{r['id']}: one server without the other")
        if r["imap"] and r["imap"]["host"][0] != r["smtp"]["host"][0]:
            fail(f"{r['id']}: servers of two host forms")
        if r["access"] in ("Microsoft", "Bridge", "NoImap") and r["imap"]:
            fail(f"{r['id']}: servers on a record that cannot use them")
        if r["access"] == "Password" and not r["imap"]:
            fail(f"{r['id']}: password record without servers")
        if r["password"] == "NotUsed" and r["access"] not in ("Google", "Microsoft", "NoImap"):
            fail(f"{r['id']}: NotUsed on a password record")
        for d in r["domains"] + r["mx"]:
            if not re.fullmatch(r"[a-z0-9.-]+", d):
                fail(f"{r['id']}: bad name {d!r}")
    return sorted(rows, key=lambda r: r["id"].encode())


def tables(rows):
    index = {r["id"]: i for i, r in enumerate(rows)}
    domains = {}
    for i, r in enumerate(rows):
        for d in r["domains"]:
            if d in domains:
                fail(f"domain {d} on {rows[domains[d]]['id']} and {r['id']}")
            domains[d] = i
    listers = collections.defaultdict(list)
    for i, r in enumerate(rows):
        for s in r["mx"]:
            if i not in listers[s]:
                listers[s].append(i)
    mx = {}
    for s, who in listers.items():
        if s in SHARED:
            mx[s] = ("Shared", 0)
        elif s in UNNAMED:
            mx[s] = ("Unnamed", index[UNNAMED[s]])
        elif len(who) > 1:
            if s not in CHOSEN:
                fail(f"suffix {s} on {[rows[w]['id'] for w in who]} needs a choice")
                continue
            mx[s] = ("Named", index[CHOSEN[s]])
        else:
            mx[s] = ("Named", who[0])
    for s in SHARED:
        mx.setdefault(s, ("Shared", 0))
    for s in list(CHOSEN) + list(UNNAMED):
        if s not in listers:
            fail(f"chosen suffix {s} is listed by no record")
    return sorted(domains.items(), key=lambda kv: kv[0].encode()), sorted(mx.items(), key=lambda kv: kv[0].encode()), listers


def summary(rows, domains, mx_rows, listers):
    mx = dict(mx_rows)
    c = collections.Counter
    out = []
    out.append(("records", len(rows)))
    out.append(("domains", len(domains)))
    out.append(("mx rows", len(mx)))
    out += [("access " + k, v) for k, v in sorted(c(r["access"] for r in rows).items())]

    def form(r):
        return r["imap"]["host"][0] if r["imap"] else "none"
    out += [("host " + k, v) for k, v in sorted(c(form(r) for r in rows).items())]
    out.append(("one host", sum(1 for r in rows if r["imap"] and r["imap"]["host"][0] != "Account" and r["imap"]["host"] == r["smtp"]["host"])))
    out += [("imap %d %s" % k, v) for k, v in sorted(c((r["imap"]["port"], r["imap"]["security"]) for r in rows if r["imap"]).items())]
    out += [("smtp %d %s" % k, v) for k, v in sorted(c((r["smtp"]["port"], r["smtp"]["security"]) for r in rows if r["smtp"]).items())]
    out += [("password " + k, v) for k, v in sorted(c(r["password"] for r in rows).items())]
    out.append(("app page", sum(1 for r in rows if r["page"])))
    out += [("app page on " + k, v) for k, v in sorted(c(r["password"] for r in rows if r["page"]).items())]
    out += [("login " + k, v) for k, v in sorted(c(r["login"] for r in rows).items())]
    out += [("source " + k, v) for k, v in sorted(c(r["source"] for r in rows).items())]
    out.append(("imap switch", sum(1 for r in rows if r["switch"] is not None)))
    out.append(("imap switch page", sum(1 for r in rows if r["switch"])))
    out.append(("note", sum(1 for r in rows if r["note"])))
    out.append(("color", sum(1 for r in rows if r["color"])))
    owners = c(i for _, i in domains)
    out.append(("records with domains", len(owners)))
    out.append(("largest domain lists", sorted(owners.values(), reverse=True)[:3]))
    out += [("mx " + k, v) for k, v in sorted(c(k for k, _ in mx.values()).items())]
    multi = [s for s, w in listers.items() if len(w) > 1]
    out.append(("multi-listed", len(multi)))
    out.append(("multi kinds", sorted(c(mx[s][0] for s in multi).items())))
    reached_mx = {i for k, i in mx.values() if k != "Shared"}
    out.append(("reached through mx", len(reached_mx)))
    out.append(("no mx list", sum(1 for r in rows if not r["mx"])))
    unreached = [r["id"] for i, r in enumerate(rows) if i not in reached_mx and i not in owners]
    out.append(("unreached", unreached))
    names = re.compile(r"^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$")
    out.append(("domain names as names", sum(1 for r in rows if names.match(r["name"]))))
    return out


def cstr(s):
    out = []
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def opt(s):
    return "std::nullopt" if s is None else cstr(s)


def cserver(s):
    if s is None:
        return "std::nullopt"
    h = s["host"]
    if h[0] == "Fixed":
        host = "Host::Fixed{%s}" % cstr(h[1])
    elif h[0] == "Template":
        host = "Host::Template{%s, %s}" % (cstr(h[1]), cstr(h[2]))
    else:
        host = "Host::Account{}"
    return "Server{Host{%s}, %d, Security::%s}" % (host, s["port"], s["security"])


def render(rows, domains, mx):
    lines = [
        "// Written by tools/providers/generate.py from the lists beside it; edit",
        "// those and run the script again rather than changing this file.",
        "",
        "#include \"orvel_api/providers.hpp\"",
        "",
        "namespace orvel_api::providers {",
        "namespace {",
        "",
        "using provider::DiscoverySource;",
        "using provider::Security;",
        "",
    ]
    for i, r in enumerate(rows):
        if r["domains"]:
            lines.append("constexpr std::string_view kDomains%d[] = {%s};" % (i, ", ".join(cstr(d) for d in r["domains"])))
        if r["mx"]:
            lines.append("constexpr std::string_view kMx%d[] = {%s};" % (i, ", ".join(cstr(d) for d in r["mx"])))
    lines += ["", "}  // namespace", "", "constexpr std::array<Provider, %d> PROVIDERS{{" % len(rows)]
    for i, r in enumerate(rows):
        sw = "std::nullopt" if r["switch"] is None else (
            "std::optional<std::string_view>{}" if r["switch"] == "" else "std::optional<std::string_view>{%s}" % cstr(r["switch"]))
        lines.append("    {%s, %s, %s, %s, Access::%s, PasswordRule::%s, Login::%s, DiscoverySource::%s, %s, %s, %s, %s, %s, %s}," % (
            cstr(r["id"]), cstr(r["name"]), cserver(r["imap"]), cserver(r["smtp"]), r["access"], r["password"],
            r["login"], r["source"], opt(r["page"]), sw,
            ("kDomains%d" % i) if r["domains"] else "{}", ("kMx%d" % i) if r["mx"] else "{}",
            opt(r["note"]), opt(r["color"])))
    lines += ["}};", "", "constexpr std::array<DomainRow, %d> DOMAINS{{" % len(domains)]
    for d, i in domains:
        lines.append("    {%s, %d}," % (cstr(d), i))
    lines += ["}};", "", "constexpr std::array<MxRow, %d> MX{{" % len(mx)]
    for s, (kind, i) in mx:
        lines.append("    {%s, MxMatch::%s, %d}," % (cstr(s), kind, i))
    lines += ["}};", "", "}  // namespace orvel_api::providers", ""]
    return "\n".join(lines)


def main():
    lists = read_lists()
    rows = check(read_providers(lists))
    if errors:
        print("\n".join(errors), file=sys.stderr)
        return 1
    domains, mx, listers = tables(rows)
    for k, v in summary(rows, domains, mx, listers):
        print(f"{k}: {v}")
    if errors:
        print("\n".join(errors), file=sys.stderr)
        return 1
    text = render(rows, domains, mx)
    if "--verify" in sys.argv:
        with open(OUT, encoding="utf-8") as f:
            if f.read() != text:
                print(f"{OUT} is not what the lists give: run tools/providers/generate.py", file=sys.stderr)
                return 1
    elif "--check" not in sys.argv:
        with open(OUT, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
