#!/usr/bin/env python3
"""Makes the message bench_freeze freezes, COUNT times, with Python's email
package (EmailMessage under policy SMTP, its generator writing the bytes), and
prints the microseconds of each, one a line. The attachment's bytes come on
standard input, so that both sides base64 the same data; the draft's other
fields are the ones bench_freeze gives its draft.

    freeze_email.py COUNT < attachment
"""

import email.policy
import email.utils
import sys
import time
from email.message import EmailMessage


def main():
    count = int(sys.argv[1])
    data = sys.stdin.buffer.read()
    body = "".join(f"Line {i} of the notes, with a few words on each row, and a café.\n" for i in range(40))
    for _ in range(count):
        start = time.perf_counter()
        m = EmailMessage(policy=email.policy.SMTP)
        m["From"] = email.utils.formataddr(("Zoë Example", "zoe@example.org"))
        m["To"] = "Bob Builder <bob@example.org>, carol@example.org"
        m["Cc"] = "Dan <dan@example.org>"
        m["Subject"] = "Rapport trimestriel — les chiffres de décembre, avec l'annexe complète"
        m["Date"] = email.utils.formatdate(0)
        m["Message-ID"] = email.utils.make_msgid(domain="example.org")
        m.set_content(body)
        m.add_attachment(data, maintype="application", subtype="pdf", filename="rapport annuel 2026.pdf")
        raw = m.as_bytes()
        print(round((time.perf_counter() - start) * 1e6), flush=True)
        if not raw:
            sys.exit("no message")


if __name__ == "__main__":
    main()
