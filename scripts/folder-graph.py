#!/usr/bin/env python3
"""Prints the include graph between app/'s folders and every loop in it; exits 1 on a loop.

A folder is a first-level folder of app/ ("(root)" for the files beside them); a file in a tests/ folder is left
out, as a suite may include whatever it checks. An edge A -> B means some file of A includes a header of B, with
the number of such includes. The folders are then printed in layers, lowest first: a folder includes only folders
of the layers before its own.

    scripts/folder-graph.py [--why] [REPO]

--why lists, for every edge that lies on a loop, the includes that make it.
"""

import re
import sys
from collections import defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from graph_loops import loops as loops_of  # noqa: E402

INCLUDE = re.compile(r'^\s*#\s*include\s+"app/([^"]+)"', re.MULTILINE)


def folder_of(rel: str) -> str:
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else "(root)"


def read_edges(app: Path):
    edges = defaultdict(list)  # (from, to) -> [(file, header)]
    folders = set()
    for path in sorted(app.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".c") or not path.is_file():
            continue
        rel = path.relative_to(app).as_posix()
        if "tests" in rel.split("/")[:-1]:
            continue
        source = folder_of(rel)
        folders.add(source)
        for header in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = folder_of(header)
            if target != source:
                edges[(source, target)].append((rel, header))
    return folders, edges


def layers(folders, edges):
    succ = defaultdict(set)
    for a, b in edges:
        succ[a].add(b)
    level = {}
    remaining = set(folders)
    while remaining:
        ready = {f for f in remaining if all(t in level for t in succ[f])}
        if not ready:
            return None
        depth = {f: 1 + max((level[t] for t in succ[f]), default=-1) for f in ready}
        level.update(depth)
        remaining -= ready
    out = defaultdict(list)
    for f, n in level.items():
        out[n].append(f)
    return [sorted(out[n]) for n in sorted(out)]


def main(argv):
    why = "--why" in argv
    args = [a for a in argv if a != "--why"]
    repo = Path(args[0]) if args else Path(__file__).resolve().parent.parent
    folders, edges = read_edges(repo / "app")
    print(f"app/ folders: {len(folders)}, edges: {len(edges)}")
    by_source = defaultdict(list)
    for (a, b), uses in edges.items():
        by_source[a].append(f"{b} ({len(uses)})")
    for folder in sorted(folders):
        targets = ", ".join(sorted(by_source[folder])) or "-"
        print(f"  {folder} -> {targets}")
    succ = defaultdict(set)
    for a, b in edges:
        succ[a].add(b)
    loops = loops_of(sorted(folders), succ)
    if not loops:
        print("layers, lowest first:")
        for n, names in enumerate(layers(folders, edges)):
            print(f"  {n}: {' '.join(names)}")
        print("no loop")
        return 0
    for component in loops:
        print(f"loop through {len(component)} folders: {' '.join(component)}")
        if why:
            members = set(component)
            for (a, b), uses in sorted(edges.items()):
                if a in members and b in members:
                    for rel, header in uses:
                        print(f"    {a} -> {b}: app/{rel} includes app/{header}")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
