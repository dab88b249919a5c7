#!/usr/bin/env python3
"""The house as the sources draw it: its rooms (folders of C and C++ code),
the include arrows between them and the longest functions.

    python3 scripts/house.py              rooms and arrows
    python3 scripts/house.py --functions  the 15 longest functions (lines)
    python3 scripts/house.py --dot        the arrows for Graphviz

Includes are resolved as the build resolves them: beside the including
file, then under include/, src/, tools/ and tests/. System headers are left
out. Read from the files as they are; nothing is compiled."""

import argparse
import collections
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # --root changes it
CODE = (".c", ".cpp", ".h", ".hpp")
SKIP = {"build", "node_modules", ".git"}
INCLUDE_ROOTS = ["include", "src", "tools", "tests"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources():
    for top in ["include", "src", "tools", "tests", "bench", "fuzz"]:
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIP and not d.startswith("build"))
            for f in sorted(files):
                if f.endswith(CODE):
                    yield os.path.relpath(os.path.join(folder, f), ROOT)


def room(path):
    return os.path.dirname(path) or "."


def resolve(including, name):
    for base in [os.path.dirname(including)] + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
        return f.read()


def house():
    files = list(sources())
    lines = collections.Counter()
    count = collections.Counter()
    arrows = collections.Counter()
    for path in files:
        text = read(path)
        lines[room(path)] += text.count("\n")
        count[room(path)] += 1
        for name in INCLUDE.findall(text):
            target = resolve(path, name)
            if target is not None and room(target) != room(path):
                arrows[(room(path), room(target))] += 1
    return count, lines, arrows


def strip(text):
    """The text with comments, strings and characters blanked, lines kept."""
    out = re.sub(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                 lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"^\s*#[^\n]*", "", out, flags=re.M)


HEAD = re.compile(r"([~\w:<>]+)\s*\([^;{}]*\)\s*(?:const|noexcept|override|final|mutable|->\s*[\w:<>&*\s]+|\s)*$")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof"}


def functions(path):
    """(lines, name) of each function body of a file, lambdas left in their function."""
    text = strip(read(path))
    found, stack = [], []
    for i, c in enumerate(text):
        if c == "{":
            before = text[max(0, i - 400):i]
            before = before[before.rfind(";") + 1:]
            before = before[max(before.rfind("}"), before.rfind("{")) + 1:]
            m = HEAD.search(before)
            name = m.group(1) if m else None
            if name and name.startswith("TEST"):
                name = " ".join(m.group(0).split())  # TEST(Suite, Case)
            if name and (name.split("::")[-1] in NOT_FUNCTIONS or "]" in before[m.start():]):
                name = None
            if name and any(s[1] for s in stack):
                name = None  # inside a function: a lambda or a local block
            stack.append((text.count("\n", 0, i), name))
        elif c == "}" and stack:
            start, name = stack.pop()
            if name:
                found.append((text.count("\n", 0, i) - start + 1, name))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--functions", action="store_true", help="the longest functions")
    ap.add_argument("--most", type=int, default=15, help="how many functions (default 15)")
    ap.add_argument("--dot", action="store_true", help="the rooms and arrows as a Graphviz graph")
    ap.add_argument("--root", help="the checkout to read (default: this script's)")
    args = ap.parse_args()
    if args.root:
        global ROOT
        ROOT = os.path.abspath(args.root)
    if args.functions:
        rows = [(n, f"{p}: {name}") for p in sources() for n, name in functions(p)]
        for n, where in sorted(rows, reverse=True)[:args.most]:
            print(f"{n:5d}  {where}")
        return 0
    count, lines, arrows = house()
    if args.dot:
        print("digraph house {\n  rankdir=LR; node [shape=box];")
        for (a, b), n in sorted(arrows.items()):
            print(f'  "{a}" -> "{b}" [label={n}];')
        print("}")
        return 0
    print("rooms (files, lines):")
    for r in sorted(count):
        print(f"  {r:28s} {count[r]:4d} {lines[r]:7d}")
    print("include arrows (includes):")
    for (a, b), n in sorted(arrows.items()):
        print(f"  {a:28s} -> {b:28s} {n:4d}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
