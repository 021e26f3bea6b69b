#!/usr/bin/env python3
"""Writes a fixed, realistic mailbox into a Dovecot Maildir, the same for a
given seed on every machine.

  mail_corpus.py MAILDIR [--messages N] [--seed S] [--end now|ISO] [--days D]

MAILDIR is one user's Maildir (tests/servers/dovecot.sh keeps alice's in
DIR/mail/alice); its files get the owner of the folder above it. Messages go to INBOX, Archive, Sent, Work and Lists
(Maildir++ folders), in threads with In-Reply-To and References: plain text,
quoted-printable Latin-1, HTML with a text alternative, encoded-word
subjects, newsletters with List-Unsubscribe, and attachments. About a third
are unread; some are flagged. Dates run back from --end (default 2024-03-01
09:30 UTC, "now" for the present), 37 minutes apart on average, or spread
over the last D days with --days. After the N messages come two fixed ones
in Work, the newest of the folder: an HTML-only message and a reply to it
with a PDF attached. Prints one line: "messages N folders F", N without
the fixed two.
"""
import argparse
import os
import random
from email.message import EmailMessage
from email.utils import format_datetime
from datetime import datetime, timedelta, timezone

FOLDERS = ["INBOX", "Archive", "Sent", "Work", "Lists"]
WEIGHTS = [45, 25, 10, 12, 8]
PEOPLE = [
    ("Ana Souza", "ana@example.org"), ("Björn Lindqvist", "bjorn@example.net"),
    ("Chen Wei", "chen.wei@example.com"), ("Dara O'Neill", "dara@example.ie"),
    ("Émile Roux", "emile@example.fr"), ("Farah Haddad", "farah@example.org"),
    ("Gita Rao", "gita@example.in"), ("Hugo Meyer", "hugo@example.de"),
    ("Ines Duarte", "ines@example.pt"), ("Jonas Berg", "jonas@example.no"),
]
ME = ("Alice Example", "alice@example.org")
TOPICS = [
    "Meridian launch plan", "Quarterly budget review", "Lunch on Friday?", "Trip to Lisbon",
    "Invoice 2024-117", "Draft contract", "Server maintenance window", "Photos from the weekend",
    "Reading group: next book", "Café meeting notes", "Garden allotment", "Conference talk proposal",
    "Roof repair quote", "Piano lessons", "Tax documents", "Onboarding checklist",
]
WORDS = ("plan budget meeting schedule review draft notes figures travel tickets hotel "
         "agenda slides deadline contract invoice garden piano weekend photos report "
         "release testing design customer feedback numbers summary proposal").split()
NEWSLETTERS = [("Weekly Digest", "digest@news.example.com"), ("Local Library", "events@library.example.org")]


def sentence(rng):
    n = rng.randint(6, 14)
    words = [rng.choice(WORDS) for _ in range(n)]
    return " ".join(words).capitalize() + "."


def paragraph(rng):
    return " ".join(sentence(rng) for _ in range(rng.randint(2, 5)))


def build(rng, seed, n, when, folder, thread):
    msg = EmailMessage()
    topic, root_id, refs = thread
    sender = ME if folder == "Sent" else rng.choice(PEOPLE)
    to = rng.choice([p for p in PEOPLE if p != sender]) if folder == "Sent" else ME
    msg["From"] = f"{sender[0]} <{sender[1]}>"
    msg["To"] = f"{to[0]} <{to[1]}>"
    if rng.random() < 0.2:
        cc = rng.choice(PEOPLE)
        msg["Cc"] = f"{cc[0]} <{cc[1]}>"
    msg["Date"] = format_datetime(when)
    mid = f"<c{n}.s{seed}@{sender[1].split('@')[1]}>"
    msg["Message-ID"] = mid
    subject = topic if not refs else "Re: " + topic
    msg["Subject"] = subject
    if refs:
        msg["In-Reply-To"] = refs[-1]
        msg["References"] = " ".join(refs[-10:])
    body = f"Hello {to[0].split()[0]},\n\n" + "\n\n".join(paragraph(rng) for _ in range(rng.randint(1, 4)))
    body += f"\n\n{sender[0].split()[0]}\n"
    kind = rng.random()
    if folder == "Lists":
        news = NEWSLETTERS[n % len(NEWSLETTERS)]
        del msg["From"]
        msg["From"] = f"{news[0]} <{news[1]}>"
        msg["List-Unsubscribe"] = f"<https://{news[1].split('@')[1]}/unsubscribe?u={n}>"
        msg["List-Id"] = f"<{news[1].split('@')[0]}.{news[1].split('@')[1]}>"
        del msg["Subject"]
        msg["Subject"] = f"{news[0]} no. {n}: {rng.choice(TOPICS)}"
        html = "<html><body><h1>" + news[0] + "</h1>" + "".join(
            f"<p>{paragraph(rng)}</p>" for _ in range(3)) + "</body></html>"
        msg.set_content(body)
        msg.add_alternative(html, subtype="html")
    elif kind < 0.15:
        msg.set_content(body.replace("plan", "plan à l'été"), charset="iso-8859-1", cte="quoted-printable")
    elif kind < 0.35:
        html = "<html><body>" + "".join(f"<p>{p}</p>" for p in body.split("\n\n")) + "</body></html>"
        msg.set_content(body)
        msg.add_alternative(html, subtype="html")
    else:
        msg.set_content(body)
    if folder != "Lists" and rng.random() < 0.12:
        data = rng.randbytes(rng.randint(2000, 30000))
        name = rng.choice(["report.pdf", "photo.jpg", "notes.txt", "budget.xlsx", "résumé.pdf"])
        maintype, subtype = {"pdf": ("application", "pdf"), "jpg": ("image", "jpeg"), "txt": ("text", "plain"),
                             "xlsx": ("application", "octet-stream")}[name.rsplit(".", 1)[1]]
        if maintype == "text":
            msg.add_attachment("\n".join(paragraph(rng) for _ in range(5)), filename=name)
        else:
            msg.add_attachment(data, maintype=maintype, subtype=subtype, filename=name)
    fix_boundaries(msg, f"c{n}")
    return msg, mid


def fix_boundaries(msg, stem):
    # Left to itself the email package draws boundaries from the global
    # random source, which would make sizes differ from run to run.
    for i, part in enumerate(p for p in msg.walk() if p.is_multipart()):
        part.set_boundary(f"=_{stem}.{i}_corpus")


def fixed_thread(end):
    """An HTML-only message and a reply with a PDF attached, the same on every
    machine whatever the seed."""
    root = EmailMessage()
    root["From"] = "Hugo Meyer <hugo@example.de>"
    root["To"] = "Alice Example <alice@example.org>"
    root["Date"] = format_datetime(end - timedelta(minutes=2))
    root["Message-ID"] = "<contract.fixed@example.de>"
    root["Subject"] = "Meridian contract signed"
    root.set_content("<html><head><style>p { color: #333; }</style></head><body>"
                     "<p>Hello Alice,</p><p>The <b>Meridian</b> contract is signed &amp; filed.</p>"
                     "<ul><li>Start: 4 March</li><li>Budget: 120&nbsp;000 &#8364; &mdash; as agreed</li></ul>"
                     "<p>Hugo</p></body></html>", subtype="html")
    reply = EmailMessage()
    reply["From"] = "Ana Souza <ana@example.org>"
    reply["To"] = "Alice Example <alice@example.org>"
    reply["Date"] = format_datetime(end - timedelta(minutes=1))
    reply["Message-ID"] = "<contract.reply@example.org>"
    reply["Subject"] = "Re: Meridian contract signed"
    reply["In-Reply-To"] = "<contract.fixed@example.de>"
    reply["References"] = "<contract.fixed@example.de>"
    reply.set_content("Hello Alice,\n\nThe signed copy is attached.\n\nAna\n")
    pdf = b"%PDF-1.4\n% orvel corpus\n" + b"".join(b"%d 0 obj << >> endobj\n" % i for i in range(1, 200)) + b"%%EOF\n"
    reply.add_attachment(pdf, maintype="application", subtype="pdf", filename="meridian-contract.pdf")
    fix_boundaries(reply, "contract")
    return [(root, end - timedelta(minutes=2)), (reply, end - timedelta(minutes=1))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("maildir")
    ap.add_argument("--messages", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--end", default="2024-03-01T09:30:00+00:00")
    ap.add_argument("--days", type=float, help="spread the messages over this many days before --end")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    start = datetime.now(timezone.utc) if args.end == "now" else datetime.fromisoformat(args.end)
    step_minutes = 37 if args.days is None else args.days * 1440 / max(args.messages, 1)
    dirs = {}
    for f in FOLDERS:
        d = args.maildir if f == "INBOX" else os.path.join(args.maildir, "." + f)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        dirs[f] = d
    threads = []
    for n in range(args.messages):
        when = start - timedelta(minutes=step_minutes * n + rng.random() * min(30, step_minutes))
        folder = rng.choices(FOLDERS, WEIGHTS)[0]
        if threads and folder != "Lists" and rng.random() < 0.4:
            thread = rng.choice(threads[-30:])
        else:
            thread = (rng.choice(TOPICS) + ("" if rng.random() < 0.5 else f" ({n})"), None, [])
            threads.append(thread)
        msg, mid = build(rng, args.seed, n, when, folder, thread)
        thread[2].append(mid)
        flags = ""
        if folder == "Sent" or rng.random() < 0.66:
            flags += "S"
        if rng.random() < 0.05:
            flags = "F" + flags
        stamp = int(when.timestamp())
        name = f"{stamp}.M{n}P1.corpus:2,{flags}"
        path = os.path.join(dirs[folder], "cur", name)
        with open(path, "wb") as f:
            f.write(msg.as_bytes().replace(b"\r\n", b"\n"))
        os.utime(path, (stamp, stamp))
    for i, (msg, when) in enumerate(fixed_thread(start)):
        stamp = int(when.timestamp())
        path = os.path.join(dirs["Work"], "cur", f"{stamp}.F{i}P1.corpus:2,S")
        with open(path, "wb") as f:
            f.write(msg.as_bytes().replace(b"\r\n", b"\n"))
        os.utime(path, (stamp, stamp))
    # The mail processes of the test Dovecot run as the owner of its mail folder.
    owner = os.stat(os.path.dirname(os.path.abspath(args.maildir)))
    if os.geteuid() == 0:
        for d, _, files in os.walk(args.maildir):
            os.chown(d, owner.st_uid, owner.st_gid)
            for f in files:
                os.chown(os.path.join(d, f), owner.st_uid, owner.st_gid)
    print(f"messages {args.messages} folders {len(FOLDERS)}")


if __name__ == "__main__":
    main()
