#!/usr/bin/env python3
"""Writes app/startup-code-order.txt: the program's functions that a start runs, in the order of their first use.

The link lays these functions together at the front of the program's code (cmake/code_order.cmake), so that
the pages a start reads in hold little else. The list is recorded from a real start: the program runs under
Valgrind's callgrind on a private Xvfb screen with a fresh data folder, until a while after its first screen
has settled. Callgrind writes what ran every few million basic blocks; a function's first part gives its place.

Run after changes that move much code (a stale list costs memory, never the build), with the program built:
    scripts/startup-code-order.py [--build build] [--settle 90] [--out app/startup-code-order.txt]
Needs valgrind and Xvfb. Valgrind names only functions in a ".text" section, so the start runs a copy of the
program linked as the build links it but without the order.
"""

import argparse
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Names the link can place: a function's section is ".text." followed by its (mangled) name.
PLACEABLE = re.compile(r"^[A-Za-z0-9_.$]+$")
# Basic blocks in each of callgrind's parts. The part under way when the start is ended (a start is idle by
# then) is left out with those written after: the end runs code no start needs.
PART = 2_000_000
# A line naming an object file or function: "fn=(id) name" the first time a part names it, "fn=(id)" after;
# a call's target ("cob=", "cfn=") may be the first to name one.
NAMING = re.compile(r"^(c?)(ob|fn)=(?:\((\d+)\))? ?(.*)$")


def start_display():
    """A private Xvfb, and the DISPLAY that names it."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number:
        xvfb.kill()
        sys.exit("Xvfb did not start")
    return xvfb, ":" + number


def record(program, settle, folder):
    """Runs one start under callgrind; returns the parts written before it was ended, in order."""
    xvfb, display = start_display()
    home = Path(folder) / "home"
    home.mkdir()
    env = dict(os.environ, DISPLAY=display, MOXALT_HOME=str(home), XDG_DATA_HOME=str(home / "xdg"),
               MOXALT_NO_KEYCHAIN="1")
    out = Path(folder) / "callgrind.out"
    run = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--demangle=no", "--dump-instr=no", f"--dump-every-bb={PART}",
         f"--callgrind-out-file={out}", program, "--host-local"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        # Only the parts written by now: what runs while the program ends is no part of a start.
        parts = parts_of(folder)
    finally:
        run.send_signal(signal.SIGTERM)
        try:
            run.wait(timeout=120)
        except subprocess.TimeoutExpired:
            run.kill()
        xvfb.terminate()
        xvfb.wait()
    if not parts:
        sys.exit("callgrind wrote nothing: did the program start?")
    return parts


def parts_of(folder):
    """Callgrind's numbered parts in order; the file it writes at exit has no number."""
    parts = [p for p in Path(folder).glob("callgrind.out.*") if p.suffix[1:].isdigit()]
    return sorted(parts, key=lambda p: int(p.suffix[1:]))


def functions_in_order(parts, program):
    """The functions of the program's own file, each once, in the order of the first part they ran in."""
    program = os.path.realpath(program)
    seen, order = set(), []
    names = {"ob": {}, "fn": {}}  # kept across parts, in case a part names by an id given in an earlier one
    for part in parts:
        current_object = None
        with open(part, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                naming = NAMING.match(line.rstrip("\n"))
                if not naming:
                    continue
                call, kind, number, name = naming.groups()
                if number and name:
                    names[kind][number] = name
                elif number:
                    name = names[kind].get(number, "")
                if call:
                    continue
                if kind == "ob":
                    current_object = name
                elif current_object == program and name not in seen and PLACEABLE.match(name):
                    seen.add(name)
                    order.append(name)
    return order


def link_unordered(build, folder):
    """The build's program linked again into FOLDER without the order; returns its path."""
    commands = subprocess.run(["ninja", "-C", str(build), "-t", "commands", "app/brelin"], capture_output=True,
                              text=True, check=True).stdout.splitlines()
    words = shlex.split(commands[-1])
    if words[:2] == [":", "&&"]:  # Ninja's wrapping: ": && <link> && :"
        words = words[2:words.index("&&", 2)]
    link = [word for word in words if not re.fullmatch(r"-Wl,-T,.*code-order\.ld", word)]
    program = str(Path(folder) / "brelin")
    link[link.index("-o") + 1] = program
    subprocess.run(link, cwd=build, check=True)
    return program


def with_aliases(names, program):
    """Each name followed by the other names of its address: callgrind names a constructor or destructor by
    one of its aliases (C1, D1), its section by another (C2, D2)."""
    symbols = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True)
    names_at, address_of = {}, {}
    for line in symbols.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tTwW":
            names_at.setdefault(fields[0], []).append(fields[2])
            address_of[fields[2]] = fields[0]
    seen, out = set(), []
    for name in names:
        for alias in [name] + names_at.get(address_of.get(name), []):
            if alias not in seen and PLACEABLE.match(alias):
                seen.add(alias)
                out.append(alias)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="the build folder, its program built")
    parser.add_argument("--settle", type=int, default=90, help="seconds the start runs under callgrind")
    parser.add_argument("--out", default=str(ROOT / "app/startup-code-order.txt"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="brelin-code-order-") as folder:
        program = link_unordered(args.build, folder)
        names = with_aliases(functions_in_order(record(program, args.settle, folder), program), program)
    if len(names) < 100:
        sys.exit(f"only {len(names)} functions recorded: the start did not get far, the list is left as it was")
    with open(args.out, "w", encoding="utf-8") as out:
        out.write("# The program's functions a start runs, by first use (scripts/startup-code-order.py writes it;\n"
                  "# cmake/code_order.cmake lays them first). Names that no longer exist are ignored.\n")
        out.writelines(name + "\n" for name in names)
    print(f"{len(names)} functions written to {args.out}")


if __name__ == "__main__":
    main()
