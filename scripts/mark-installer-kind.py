#!/usr/bin/env python3
"""Marks a built Brelin executable with the kind of package that delivers it: AppImage, deb or rpm.

The build leaves a 27-character marker in the executable; this overwrites it, in place, with the kind padded
with spaces. The program reads it to know how it was installed and so how to put an update in place; an
unmarked build never updates itself. Marking is done on the copy that goes into a package, once: a file
without the marker (already marked, or not a Brelin build) or with it twice is refused and left as it was.
"""
import os
import sys

MARKER = b"@@BRELIN_INSTALLER_KIND@@__"
KINDS = ("AppImage", "deb", "rpm")


def mark(path, kind):
    with open(path, "r+b") as file:
        data = file.read()
        at = data.find(MARKER)
        if at < 0:
            return f"{path} has no installer-kind marker: it is marked already, or it is not a Brelin build"
        if data.find(MARKER, at + 1) >= 0:
            return f"{path} holds the installer-kind marker more than once"
        file.seek(at)
        file.write(kind.encode("ascii").ljust(len(MARKER), b" "))
        file.flush()
        os.fsync(file.fileno())
    return None


def main(argv):
    if len(argv) != 3 or argv[2] not in KINDS:
        print("usage: mark-installer-kind.py EXECUTABLE AppImage|deb|rpm", file=sys.stderr)
        return 2
    try:
        error = mark(argv[1], argv[2])
    except OSError as e:
        error = f"{argv[1]}: {e.strerror}"
    if error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
