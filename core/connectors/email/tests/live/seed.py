"""Fills the test mailbox over IMAP: every fixtures/<folder>/<n>.eml in name order, with the internal date
its file names in an X-Internal-Date header (SINCE compares internal dates) and the flags in X-Flags.
Usage: seed.py PORT USER PASSWORD FIXTURES"""
import email.utils
import imaplib
import os
import sys
import time

port, user, password, fixtures = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
imap = imaplib.IMAP4("127.0.0.1", port)
imap.login(user, password)
imap.create('"Archive/2024"')
for folder in sorted(os.listdir(fixtures)):
    name = folder.replace("_", "/")
    for file in sorted(os.listdir(os.path.join(fixtures, folder))):
        raw = open(os.path.join(fixtures, folder, file), "rb").read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        head = raw.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        date = next(l.split(":", 1)[1].strip() for l in head.split("\r\n") if l.startswith("X-Internal-Date:"))
        flags = next((l.split(":", 1)[1].strip() for l in head.split("\r\n") if l.startswith("X-Flags:")), "")
        when = email.utils.parsedate_to_datetime(date)
        typ, data = imap.append('"%s"' % name, "(%s)" % flags if flags else None, imaplib.Time2Internaldate(when), raw)
        assert typ == "OK", (file, data)
imap.logout()
