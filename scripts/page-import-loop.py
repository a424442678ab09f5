#!/usr/bin/env python3
"""Prints the largest import loop among the page's modules (ui/), counting static imports only and then with the
dynamic ones (`import("…")` with a literal path) too. Exits 1 when a loop has `--max` modules or more.

    scripts/page-import-loop.py [--max N] [UI_DIR]

A module in a loop evaluates before some module it imports, so a call made while modules load can reach code
that has not run yet; the page keeps such loops small by handing functions over through hooks instead.
"""

import re
import sys
from collections import defaultdict
from pathlib import Path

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


def loops(modules, edges):
    """Tarjan's algorithm, iterative: the strongly connected parts with more than one module."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for root in modules:
        if root in index:
            continue
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        work = [(root, iter(sorted(edges[root])))]
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    part.append(top)
                    if top == node:
                        break
                if len(part) > 1:
                    found.append(sorted(part))
    return sorted(found, key=len, reverse=True)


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
        worst = max(worst, len(largest))
        print(f"{label}: {len(modules)} modules, largest loop {len(largest)}, loops {[len(f) for f in found]}")
        for rel in largest:
            inside = sorted(t for t in edges[rel] if t in largest)
            print(f"  {rel} -> {', '.join(inside)}")
    return 1 if limit is not None and worst >= limit else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
