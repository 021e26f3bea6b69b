#!/usr/bin/python3
# Writes the attached-file fixtures beside this script with writers of their
# own: Python's email package for the messages, icalendar for the calendar.
# Run it again only to change a fixture; the tests read the files as written.
import datetime
import email.header
import email.policy
import email.utils
import pathlib
from email.message import EmailMessage

import icalendar

here = pathlib.Path(__file__).parent
when = datetime.datetime(2024, 3, 5, 9, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))

m = EmailMessage(policy=email.policy.SMTP)
m["Subject"] = "Réunion trimestrielle — café, thé et 日本語の資料をご覧ください"
m["From"] = email.headerregistry.Address("Zoë Müller", "zoe", "example.org")
m["Date"] = email.utils.format_datetime(when)
m["To"] = "ann@example.org"
m.set_content("The body is never read.\n\nSubject: not a header\n")
(here / "utf8_words.eml").write_bytes(m.as_bytes())

legacy = EmailMessage(policy=email.policy.compat32)
legacy["Subject"] = email.header.Header("Grüße aus Köln", "iso-8859-1")
legacy["From"] = email.header.Header("Jürgen", "iso-8859-1").encode() + " <j@example.de>"
legacy["Date"] = "Tue, 5 Mar 24 09:30 GMT"
legacy.set_payload("body\n")
(here / "latin1_words.eml").write_bytes(legacy.as_bytes(policy=email.policy.compat32.clone(linesep="\n")))

cal = icalendar.Calendar()
cal.add("prodid", "-//fixture//EN")
cal.add("version", "2.0")
cal.add("method", "REQUEST")
ev = icalendar.Event()
ev.add("uid", "fixture-1@example.org")
ev.add("summary", "Planning; budget, and a long title that the writer folds over more than one line")
ev.add("dtstart", datetime.datetime(2024, 3, 5, 9, 30, tzinfo=datetime.timezone.utc))
ev.add("dtend", datetime.datetime(2024, 3, 5, 10, 45, tzinfo=datetime.timezone.utc))
ev.add("location", "Room 4, second floor")
org = icalendar.vCalAddress("mailto:ann@example.org")
org.params["cn"] = icalendar.vText("Ann Lee")
ev["organizer"] = org
alarm = icalendar.Alarm()
alarm.add("action", "DISPLAY")
alarm.add("trigger", datetime.timedelta(minutes=-15))
ev.add_component(alarm)
cal.add_component(ev)
second = icalendar.Event()
second.add("uid", "fixture-2@example.org")
second.add("summary", "Never read")
second.add("dtstart", datetime.date(2024, 3, 6))
cal.add_component(second)
(here / "invite.ics").write_bytes(cal.to_ical())
