#!/usr/bin/env python3
"""The receiver's side of bench/send/run.py: when each message reached an INBOX.

    inbox_times.py DOVECOT_DIR USER MORE

Signs in to the user's IMAP server (as bench/peers/inbox_send.py does), prints
"ready", then looks at the INBOX's message count (STATUS) every 2 ms and prints
"t_ms=T count=N" each time the count has grown, T being the moment it was seen
in milliseconds since 1970 (the wall clock, so that the caller can set it beside
a message's due moment); "done" once MORE messages have come since "ready". The server's
certificate is checked against the authority that SSL_CERT_FILE names.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from inbox_send import LOOK_EVERY_S, imap_session, inbox_count  # noqa: E402


def main():
    dovecot_dir, user, more = sys.argv[1], sys.argv[2], int(sys.argv[3])
    imap = imap_session(dovecot_dir, user)
    seen = inbox_count(imap)
    target = seen + more
    print("ready", flush=True)
    while seen < target:
        count = inbox_count(imap)
        if count > seen:
            print(f"t_ms={time.time() * 1000:.3f} count={count}", flush=True)
            seen = count
        else:
            time.sleep(LOOK_EVERY_S)
    print("done", flush=True)
    imap.logout()


if __name__ == "__main__":
    main()
