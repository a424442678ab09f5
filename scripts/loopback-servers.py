#!/usr/bin/env python3
"""Every loopback HTTP server in the tests and benchmarks answers without Nagle's delay.

httplib writes an answer's head and its body (and each chunk) in separate sends. Without TCP_NODELAY the second
send waits for the client's acknowledgement of the first, which Linux delays by up to 40 ms: a test or a
benchmark that makes hundreds of requests then spends its time waiting, not working. This lists every server
that is started (bound) without `set_tcp_nodelay(true)` on the same object in its file, and fails if any is.

  loopback-servers.py <source folder>...
"""
import pathlib
import re
import sys

BIND = re.compile(r"\b([A-Za-z_]\w*)\.(bind_to_any_port|bind_to_port|listen)\(")


def unset(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    if "httplib::Server" not in text:
        return []
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        for match in BIND.finditer(line):
            name = match.group(1)
            if not re.search(r"\b" + re.escape(name) + r"\.set_tcp_nodelay\(true\)", text):
                found.append(f"{path}:{number}: {name} is started without {name}.set_tcp_nodelay(true)")
    return found


def main(folders):
    files = [p for folder in folders for p in pathlib.Path(folder).rglob("*") if p.suffix in (".cpp", ".hpp")]
    found = [line for path in sorted(files) for line in unset(path)]
    for line in found:
        print(line)
    print(f"{len(files)} files read, {len(found)} servers without TCP_NODELAY")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
