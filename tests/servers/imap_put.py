#!/usr/bin/env python3
"""Adds mail to, and lists mail on, a test Dovecot behind the program's back.

  imap_put.py put DIR USER FOLDER [FLAG ...] < message
      appends the message (flags such as \\Seen) and prints its UID
  imap_put.py list DIR USER FOLDER
      prints one line per message: UID, a tab, its Subject header
  imap_put.py status DIR USER FOLDER
      prints MESSAGES, UIDVALIDITY, UIDNEXT and UNSEEN of the folder, one
      "NAME VALUE" a line, as STATUS reports them
  imap_put.py flag DIR USER FOLDER UID FLAG
      adds the flag (such as \\Seen) to the message with that UID
  imap_put.py create DIR USER FOLDER ...
      creates the folders, names given as sent (modified UTF-7)
  imap_put.py caps DIR USER
      signs in and prints the capabilities, one a line
  imap_put.py bearer DIR USER TOKEN
      signs in with XOAUTH2 over STARTTLS on the plain port; fails when refused
  imap_put.py recreate DIR USER FOLDER
      deletes the folder and creates it again (a new UIDVALIDITY)
  imap_put.py search DIR USER FOLDER CRITERION ...
      runs UID SEARCH with the criteria (each an argument, as sent) and prints
      the UIDs it finds, one a line, ascending
  imap_put.py expunge DIR USER FOLDER UID
      deletes the message with that UID and expunges it
  imap_put.py raw DIR USER FOLDER
      prints every message of the folder, oldest first: a line with its size
      in bytes, then its bytes as stored
  imap_put.py identity DIR USER FOLDER UID
      prints the message's RFC822.SIZE, its INTERNALDATE in seconds and its
      Message-ID field in unpadded URL-safe base64, joined by ":"
  imap_put.py move DIR USER FOLDER UID TO
  imap_put.py copy DIR USER FOLDER UID TO
      moves (copies) the message with that UID and prints its UID in TO
  imap_put.py flags DIR USER FOLDER
      prints one line per message, ascending by UID: UID, a tab, its flags
      sorted and joined by spaces (\Recent left out)
  imap_put.py put_dated DIR USER FOLDER DATE < message
      appends the message with that INTERNALDATE ("01-May-2024 10:00:00 +0000")
      and prints its UID
  imap_put.py kick DIR USER
      ends every session of the user from the server's side
  imap_put.py fill DIR USER FOLDER COUNT DAYS_AGO
      appends COUNT small messages whose INTERNALDATE is DAYS_AGO days before
      now, in one session, and prints their UIDs, one a line
  imap_put.py unflag DIR USER FOLDER UID FLAG
      takes the flag away from the message with that UID
  imap_put.py section DIR USER FOLDER UID SECTION
      prints the bytes of BODY.PEEK[SECTION] of the message, as the server
      stores them (nothing for NIL)
  imap_put.py toggle_share DIR USER FOLDER STEP OFFSET FLAG
      toggles the flag (such as \\Seen) on every STEP-th message of the
      folder, from message number OFFSET + 1, in one session; prints how many

DIR is the folder of tests/servers/dovecot.sh; the user's password is read from
DIR/users and the server is reached over implicit TLS, trusting DIR/tls/ca.pem.
"""
import email.parser
import imaplib
import os
import re
import ssl
import sys


def ports_of(folder_dir):
    return dict(line.split() for line in open(os.path.join(folder_dir, "ports")))


def context(folder_dir):
    return ssl.create_default_context(cafile=os.path.join(folder_dir, "tls", "ca.pem"))


def connect(folder_dir, user):
    ports = ports_of(folder_dir)
    password = None
    for line in open(os.path.join(folder_dir, "users")):
        name, _, rest = line.partition(":")
        if name == user:
            password = rest.split(":", 1)[0].removeprefix("{PLAIN}")
    if password is None:
        sys.exit(f"no user {user}")
    imap = imaplib.IMAP4_SSL("localhost", int(ports["imaps"]), ssl_context=context(folder_dir))
    imap.login(user, password)
    return imap


def quoted(folder):
    return '"' + folder.replace("\\", "\\\\").replace('"', '\\"') + '"'


def put(folder_dir, user, folder, flags):
    message = sys.stdin.buffer.read()
    imap = connect(folder_dir, user)
    typ, data = imap.append(quoted(folder), "(" + " ".join(flags) + ")" if flags else None, None, message)
    if typ != "OK":
        sys.exit(f"append refused: {data}")
    found = re.search(rb"APPENDUID \d+ (\d+)", data[0] or b"")
    imap.logout()
    print(found.group(1).decode() if found else "")


def list_folder(folder_dir, user, folder):
    imap = connect(folder_dir, user)
    typ, data = imap.select(quoted(folder), readonly=True)
    if typ != "OK":
        sys.exit(f"select refused: {data}")
    typ, data = imap.uid("FETCH", "1:*", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])") if int(data[0]) else ("OK", [])
    for item in data:
        if not isinstance(item, tuple):
            continue
        uid = re.search(rb"UID (\d+)", item[0]).group(1).decode()
        subject = email.parser.BytesHeaderParser().parsebytes(item[1]).get("Subject", "")
        print(f"{uid}\t{subject}")
    imap.logout()


def status(folder_dir, user, folder):
    imap = connect(folder_dir, user)
    typ, data = imap.status(quoted(folder), "(MESSAGES UIDVALIDITY UIDNEXT UNSEEN)")
    if typ != "OK":
        sys.exit(f"status refused: {data}")
    items = re.search(rb"\(([^)]*)\)", data[0]).group(1).decode().split()
    imap.logout()
    for name, value in zip(items[0::2], items[1::2]):
        print(f"{name} {value}")


def flag(folder_dir, user, folder, uid, name):
    imap = connect(folder_dir, user)
    typ, data = imap.select(quoted(folder))
    if typ != "OK":
        sys.exit(f"select refused: {data}")
    typ, data = imap.uid("STORE", uid, "+FLAGS", "(" + name + ")")
    if typ != "OK":
        sys.exit(f"store refused: {data}")
    imap.logout()


def create(folder_dir, user, folders):
    imap = connect(folder_dir, user)
    for folder in folders:
        typ, data = imap.create(quoted(folder))
        if typ != "OK":
            sys.exit(f"create refused: {data}")
    imap.logout()


def caps(folder_dir, user):
    imap = connect(folder_dir, user)
    typ, data = imap.capability()
    imap.logout()
    print("\n".join(data[0].decode().split()))


def bearer(folder_dir, user, token):
    imap = imaplib.IMAP4("127.0.0.1", int(ports_of(folder_dir)["imap"]))
    imap.starttls(context(folder_dir))
    try:
        imap.authenticate("XOAUTH2", lambda _: f"user={user}\x01auth=Bearer {token}\x01\x01".encode())
    except imaplib.IMAP4.error as e:
        sys.exit(f"refused: {e}")
    imap.logout()


def recreate(folder_dir, user, folder):
    imap = connect(folder_dir, user)
    for verb in (imap.delete, imap.create):
        typ, data = verb(quoted(folder))
        if typ != "OK":
            sys.exit(f"{verb.__name__} refused: {data}")
    imap.logout()


def search(folder_dir, user, folder, criteria):
    imap = connect(folder_dir, user)
    typ, data = imap.select(quoted(folder), readonly=True)
    if typ != "OK":
        sys.exit(f"select refused: {data}")
    typ, data = imap.uid("SEARCH", *criteria)
    if typ != "OK":
        sys.exit(f"search refused: {data}")
    imap.logout()
    for uid in sorted(int(u) for u in (data[0] or b"").split()):
        print(uid)


def expunge(folder_dir, user, folder, uid):
    imap = connect(folder_dir, user)
    typ, data = imap.select(quoted(folder))
    if typ != "OK":
        sys.exit(f"select refused: {data}")
    typ, data = imap.uid("STORE", uid, "+FLAGS", "(\\Deleted)")
    if typ != "OK":
        sys.exit(f"store refused: {data}")
    imap.expunge()
    imap.logout()


def raw(folder_dir, user, folder):
    # The bytes of every message of the folder, oldest first, each after a
    # line with its size.
    imap = connect(folder_dir, user)
    imap.select(quoted(folder), readonly=True)
    typ, data = imap.uid("SEARCH", None, "ALL")
    out = sys.stdout.buffer
    for uid in (data[0] or b"").split():
        typ, got = imap.uid("FETCH", uid, "(BODY.PEEK[])")
        body = next(part[1] for part in got if isinstance(part, tuple))
        out.write(b"%d\n" % len(body) + body)
    imap.logout()


# ---- move witnesses (moves_dovecot_test.cpp)
def identity(folder_dir, user, folder, uid):
    import base64
    import datetime
    imap = connect(folder_dir, user)
    imap.select(quoted(folder), readonly=True)
    typ, data = imap.uid("FETCH", uid, "(RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
    imap.logout()
    head = b"".join(part[0] if isinstance(part, tuple) else part for part in data)
    size = re.search(rb"RFC822\.SIZE (\d+)", head).group(1).decode()
    when = re.search(rb'INTERNALDATE "([^"]+)"', head).group(1).decode().strip()
    seconds = int(datetime.datetime.strptime(when, "%d-%b-%Y %H:%M:%S %z").timestamp())
    field = next(part[1] for part in data if isinstance(part, tuple))
    mid = email.parser.BytesHeaderParser().parsebytes(field).get("Message-ID", "").strip()
    encoded = base64.urlsafe_b64encode(mid.encode()).decode().rstrip("=")
    print(f"{size}:{seconds}:{encoded}")


def transfer(folder_dir, user, verb, folder, uid, to):
    imap = connect(folder_dir, user)
    typ, data = imap.select(quoted(folder))
    if typ != "OK":
        sys.exit(f"select refused: {data}")
    typ, data = imap.uid(verb, uid, quoted(to))
    if typ != "OK":
        sys.exit(f"{verb} refused: {data}")
    # imaplib keeps the response code's arguments under its name.
    texts = list(imap.untagged_responses.get("COPYUID", []))
    imap.logout()
    for text in texts:
        found = re.match(rb"\d+ \S+ (\d+)", text)
        if found:
            print(found.group(1).decode())
            return
    sys.exit("no COPYUID")
# ---- end of move witnesses


# ---- IMAP write batches (write/)
def flags(folder_dir, user, folder):
    imap = connect(folder_dir, user)
    typ, data = imap.select(quoted(folder), readonly=True)
    if typ != "OK":
        sys.exit(f"select refused: {data}")
    typ, data = imap.uid("FETCH", "1:*", "(UID FLAGS)") if int(data[0]) else ("OK", [])
    rows = []
    for item in data:
        if not item:
            continue
        found = re.search(rb"UID (\d+)", item)
        listed = re.search(rb"FLAGS \(([^)]*)\)", item)
        names = sorted(f for f in listed.group(1).decode().split() if f != "\\Recent")
        rows.append((int(found.group(1)), " ".join(names)))
    imap.logout()
    for uid, names in sorted(rows):
        print(f"{uid}\t{names}")
# ---- end of IMAP write batches


# ---- dated fills and flag removal (flag pass and inventory tests)
def fill(folder_dir, user, folder, count, days_ago):
    import time
    imap = connect(folder_dir, user)
    when = imaplib.Time2Internaldate(time.time() - days_ago * 86400)
    uids = []
    for n in range(count):
        message = (f"From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: fill {n}\r\n"
                   f"Message-ID: <fill{n}.{days_ago}.{time.time_ns()}@example.com>\r\n\r\nbody {n}\r\n").encode()
        typ, data = imap.append(quoted(folder), None, when, message)
        if typ != "OK":
            sys.exit(f"append refused: {data}")
        uids.append(re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1).decode())
    imap.logout()
    print("\n".join(uids))


def unflag(folder_dir, user, folder, uid, name):
    imap = connect(folder_dir, user)
    typ, data = imap.select(quoted(folder))
    if typ != "OK":
        sys.exit(f"select refused: {data}")
    typ, data = imap.uid("STORE", uid, "-FLAGS", "(" + name + ")")
    if typ != "OK":
        sys.exit(f"store refused: {data}")
    imap.logout()
# ---- end of dated fills and flag removal


# ---- Section reads (sections_dovecot_test.cpp)
def section(folder_dir, user, folder, uid, name):
    imap = connect(folder_dir, user)
    imap.select(quoted(folder), readonly=True)
    typ, got = imap.uid("FETCH", uid, f"(BODY.PEEK[{name}])")
    if typ != "OK":
        sys.exit(f"fetch refused: {got}")
    body = next((part[1] for part in got if isinstance(part, tuple)), b"")
    sys.stdout.buffer.write(body)
    imap.logout()
# ---- end of section reads


# ---- arrival dates (arrival_dovecot_test.cpp)
def put_dated(folder_dir, user, folder, date):
    message = sys.stdin.buffer.read()
    imap = connect(folder_dir, user)
    typ, data = imap.append(quoted(folder), None, '"' + date + '"', message)
    if typ != "OK":
        sys.exit(f"append refused: {data}")
    found = re.search(rb"APPENDUID \d+ (\d+)", data[0] or b"")
    imap.logout()
    print(found.group(1).decode() if found else "")
# ---- end of arrival dates


# ---- cut sessions (live_dovecot_test.cpp)
def kick(folder_dir, user):
    """Ends every session of the user from the server's side (a BYE)."""
    import subprocess
    subprocess.run(["doveadm", "-c", os.path.join(folder_dir, "dovecot.conf"), "kick", user],
                   check=True, stdout=subprocess.DEVNULL)
# ---- end of cut sessions


# ---- flag changes of a share of a folder (bench/peers/imap_sync.py)
def toggle_share(folder_dir, user, folder, step, offset, name):
    imap = connect(folder_dir, user)
    typ, data = imap.select(quoted(folder))
    if typ != "OK":
        sys.exit(f"select refused: {data}")
    numbers = [str(n) for n in range(offset + 1, int(data[0]) + 1, step)]
    having, lacking = [], []
    for start in range(0, len(numbers), 500):
        typ, got = imap.fetch(",".join(numbers[start:start + 500]), "(FLAGS)")
        for item in got:
            if not item:
                continue
            number = re.match(rb"(\d+) ", item).group(1).decode()
            (having if name.encode() in re.search(rb"FLAGS \(([^)]*)\)", item).group(1).split()
             else lacking).append(number)
    for listed, verb in ((having, "-FLAGS.SILENT"), (lacking, "+FLAGS.SILENT")):
        for start in range(0, len(listed), 500):
            typ, got = imap.store(",".join(listed[start:start + 500]), verb, "(" + name + ")")
            if typ != "OK":
                sys.exit(f"store refused: {got}")
    imap.logout()
    print(len(numbers))
# ---- end of flag changes of a share of a folder


def main(argv):
    if len(argv) >= 5 and argv[1] == "put":
        put(argv[2], argv[3], argv[4], argv[5:])
    elif len(argv) == 5 and argv[1] == "list":
        list_folder(argv[2], argv[3], argv[4])
    elif len(argv) == 5 and argv[1] == "status":
        status(argv[2], argv[3], argv[4])
    elif len(argv) == 7 and argv[1] == "flag":
        flag(argv[2], argv[3], argv[4], argv[5], argv[6])
    elif len(argv) >= 5 and argv[1] == "create":
        create(argv[2], argv[3], argv[4:])
    elif len(argv) == 4 and argv[1] == "caps":
        caps(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "bearer":
        bearer(argv[2], argv[3], argv[4])
    elif len(argv) == 5 and argv[1] == "recreate":
        recreate(argv[2], argv[3], argv[4])
    elif len(argv) >= 6 and argv[1] == "search":
        search(argv[2], argv[3], argv[4], argv[5:])
    elif len(argv) == 6 and argv[1] == "expunge":
        expunge(argv[2], argv[3], argv[4], argv[5])
    elif len(argv) == 5 and argv[1] == "raw":
        raw(argv[2], argv[3], argv[4])
    elif len(argv) == 6 and argv[1] == "identity":
        identity(argv[2], argv[3], argv[4], argv[5])
    elif len(argv) == 7 and argv[1] in ("move", "copy"):
        transfer(argv[2], argv[3], argv[1].upper(), argv[4], argv[5], argv[6])
    elif len(argv) == 5 and argv[1] == "flags":
        flags(argv[2], argv[3], argv[4])
    elif len(argv) == 7 and argv[1] == "fill":
        fill(argv[2], argv[3], argv[4], int(argv[5]), float(argv[6]))
    elif len(argv) == 7 and argv[1] == "unflag":
        unflag(argv[2], argv[3], argv[4], argv[5], argv[6])
    elif len(argv) == 7 and argv[1] == "section":
        section(argv[2], argv[3], argv[4], argv[5], argv[6])
    elif len(argv) == 6 and argv[1] == "put_dated":
        put_dated(argv[2], argv[3], argv[4], argv[5])
    elif len(argv) == 4 and argv[1] == "kick":
        kick(argv[2], argv[3])
    elif len(argv) == 8 and argv[1] == "toggle_share":
        toggle_share(argv[2], argv[3], argv[4], int(argv[5]), int(argv[6]), argv[7])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
