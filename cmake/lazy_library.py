#!/usr/bin/env python3
"""Writes the stubs that bind a shared library at its first call (see cmake/lazy_library.cmake).

For every function the library exports, an x86-64 assembly stub of the same name jumps through a slot of a
table. Each slot starts at a small resolver that has the library loaded and bound (cmake/lazy_library.cpp)
and then jumps on to the real function; from then on the stub jumps straight there. Nothing is called a
second time, so variadic functions pass through untouched.

Usage: lazy_library.py NAME LIBRARY NM READELF OUT.S OUT.cpp
"""
import re
import subprocess
import sys


def soname_of(readelf, library):
    out = subprocess.run([readelf, "-d", library], check=True, capture_output=True, text=True).stdout
    found = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", out)
    if not found:
        sys.exit(f"lazy_library.py: {library} has no SONAME")
    return found.group(1)


def functions_of(nm, library):
    out = subprocess.run([nm, "-D", "--defined-only", library], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        # Functions only: T (text) and i (indirect function). Data cannot be stubbed: the library is linked
        # directly where the program uses any. Weak functions (W) are left out: in a C++ library they are
        # template and inline functions (std::vector's growth, std::call_once's helpers) that the program
        # compiles its own copies of, and a stub's strong definition would take over the program's copies.
        if len(parts) != 3 or parts[1] not in ("T", "i"):
            continue
        name = parts[2].split("@")[0]
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.$]*", name):
            names.add(name)
    return sorted(names)


def assembly(name, soname, functions):
    slots = f"brelin_lazy_{name}_slots"
    bind = f"brelin_lazy_{name}_bind"
    out = [f"# Made from {soname} by cmake/lazy_library.py at build time.",
           '\t.section .note.GNU-stack,"",@progbits',
           "",
           "# The stubs: hidden, so the library's own calls to its exported functions (the program is linked",
           "# with --export-dynamic) never land here.",
           "\t.text"]
    for i, function in enumerate(functions):
        out += ["\t.p2align 4",
                f"\t.globl {function}",
                f"\t.hidden {function}",
                f"\t.type {function}, @function",
                f"{function}:",
                f"\tjmp *{slots}+{8 * i}(%rip)",
                f"\t.size {function}, .-{function}"]
    out += ["",
            "# The first call of each function: its slot's index goes on the stack for the common part.",
            "\t.p2align 4"]
    for i in range(len(functions)):
        out += [f".Lfirst_{i}:", f"\tpushq ${i}", "\tjmp .Lbind"]
    out += ["",
            "# Keeps every register a call may carry arguments in (rax counts the vector registers of a variadic",
            "# call, r10 is the static chain), has the slot bound, and jumps to the function with the stack as",
            "# its caller left it.",
            ".Lbind:",
            "\tpushq %rbp",
            "\tmovq %rsp, %rbp",
            "\tandq $-16, %rsp",
            "\tsubq $192, %rsp",
            "\tmovq %rdi, 0(%rsp)",
            "\tmovq %rsi, 8(%rsp)",
            "\tmovq %rdx, 16(%rsp)",
            "\tmovq %rcx, 24(%rsp)",
            "\tmovq %r8, 32(%rsp)",
            "\tmovq %r9, 40(%rsp)",
            "\tmovq %rax, 48(%rsp)",
            "\tmovq %r10, 56(%rsp)"]
    out += [f"\tmovaps %xmm{k}, {64 + 16 * k}(%rsp)" for k in range(8)]
    out += ["\tmovq 8(%rbp), %rdi",
            f"\tcall {bind}@PLT",
            "\tmovq %rax, 8(%rbp)"]
    out += [f"\tmovaps {64 + 16 * k}(%rsp), %xmm{k}" for k in range(8)]
    out += ["\tmovq 0(%rsp), %rdi",
            "\tmovq 8(%rsp), %rsi",
            "\tmovq 16(%rsp), %rdx",
            "\tmovq 24(%rsp), %rcx",
            "\tmovq 32(%rsp), %r8",
            "\tmovq 40(%rsp), %r9",
            "\tmovq 48(%rsp), %rax",
            "\tmovq 56(%rsp), %r10",
            "\tmovq %rbp, %rsp",
            "\tpopq %rbp",
            "\tpopq %r11",
            "\tjmp *%r11",
            "",
            "# The slots, each at its function's first-call path until the library is bound.",
            "\t.section .data.rel.local,\"aw\"",
            "\t.p2align 3",
            f"\t.globl {slots}",
            f"\t.hidden {slots}",
            f"\t.type {slots}, @object",
            f"{slots}:"]
    out += [f"\t.quad .Lfirst_{i}" for i in range(len(functions))]
    out += [f"\t.size {slots}, .-{slots}", ""]
    return "\n".join(out)


def cpp(name, soname, functions):
    names = "\n".join(f'    "{f}",' for f in functions)
    return f"""// Made from {soname} by cmake/lazy_library.py at build time.
#include <cstddef>

#include "cmake/lazy_library.hpp"

extern "C" {{
[[gnu::visibility("hidden")]] extern void* brelin_lazy_{name}_slots[];
[[gnu::visibility("hidden")]] void* brelin_lazy_{name}_bind(std::size_t index);
}}

namespace {{

constexpr const char* kNames[] = {{
{names}
}};

brelin::LazyLibrary library{{"{soname}", kNames, brelin_lazy_{name}_slots, std::size(kNames)}};

}}  // namespace

void* brelin_lazy_{name}_bind(std::size_t index) {{
    return brelin::lazy_library_bind(library, index);
}}
"""


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    name, library, nm, readelf, out_asm, out_cpp = sys.argv[1:]
    soname = soname_of(readelf, library)
    functions = functions_of(nm, library)
    if not functions:
        sys.exit(f"lazy_library.py: {library} exports no functions")
    with open(out_asm, "w") as f:
        f.write(assembly(name, soname, functions))
    with open(out_cpp, "w") as f:
        f.write(cpp(name, soname, functions))


if __name__ == "__main__":
    main()
