#!/usr/bin/env python3
"""Prints the largest import loop among the page's modules (ui/), counting static imports only and then with the
dynamic ones (`import("…")` with a literal path) too. Exits 1 when a loop of static imports has `--max` modules
or more: those decide the order modules evaluate in, while a dynamic import loads after the page has started.

    scripts/page-import-loop.py [--max N] [UI_DIR]

A module in a loop evaluates before some module it imports, so a call made while modules load can reach code
that has not run yet; the page keeps such loops small by handing functions over through hooks instead.
"""

import re
import sys
from collections import defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from graph_loops import loops  # noqa: E402

STATIC = re.compile(r'^\s*(?:import|export)\s+(?:[^;"\']*?\s+from\s+)?["\']([^"\']+)["\']', re.MULTILINE)
DYNAMIC = re.compile(r'\bimport\(\s*["\']([^"\']+)["\']\s*\)')
LEFT_OUT = ("tests/", "bench/", "node_modules/", "openui/", "brand/src/")


def read_graph(ui: Path):
    static, dynamic = defaultdict(set), defaultdict(set)
    modules = []
    for path in sorted(ui.rglob("*.js")):
        rel = path.relative_to(ui).as_posix()
        if rel.startswith(LEFT_OUT):
            continue
        modules.append(rel)
        text = path.read_text(encoding="utf-8")
        for pattern, graph in ((STATIC, static), (DYNAMIC, dynamic)):
            for target in pattern.findall(text):
                if not target.startswith("."):
                    continue
                resolved = (path.parent / target).resolve()
                try:
                    graph[rel].add(resolved.relative_to(ui.resolve()).as_posix())
                except ValueError:
                    continue
    return modules, static, dynamic


def main(argv):
    limit = None
    if "--max" in argv:
        at = argv.index("--max")
        limit = int(argv[at + 1])
        del argv[at : at + 2]
    ui = Path(argv[0]) if argv else Path(__file__).resolve().parent.parent / "ui"
    modules, static, dynamic = read_graph(ui)
    both = defaultdict(set)
    for graph in (static, dynamic):
        for source, targets in graph.items():
            both[source] |= targets
    worst = 0
    for label, edges in (("static imports", static), ("with dynamic imports", both)):
        found = loops(modules, edges)
        largest = found[0] if found else []
        if edges is static:
            worst = len(largest)
        print(f"{label}: {len(modules)} modules, largest loop {len(largest)}, loops {[len(f) for f in found]}")
        for rel in largest:
            inside = sorted(t for t in edges[rel] if t in largest)
            print(f"  {rel} -> {', '.join(inside)}")
    return 1 if limit is not None and worst >= limit else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
