#!/usr/bin/env python3
"""Checks the two rules of the source tree's layout (ARCHITECTURE.md):

1. Each folder of src/ includes from the project only what its layer may use.
2. No include cycle between units (a unit is x.hpp with x.cpp in one folder).

Prints every breach and exits 1 when there is one.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SRC = os.path.join(ROOT, "src")

# Folder -> what it may include from the project besides itself. A trailing
# "/" names a folder, anything else one header.
ALLOWED = {
    "service/util": [],
    "service/log": ["service/util/"],
    "service/metrics": ["service/util/"],
    "http_wire": ["service/util/"],
    "service/http": ["service/util/", "service/metrics/", "http_wire/"],
    "service": ["service/util/", "service/log/", "service/metrics/", "service/http/"],
    "dns": ["service/metric.hpp", "service/util/", "service/log/", "service/metrics/registry.hpp"],
    "http_client": ["service/util/", "http_wire/"],
    "dns/registry": ["service/metric.hpp", "service/util/", "service/log/", "service/metrics/registry.hpp",
                     "http_client/"],
    ".": ["service/", "dns/", "dns/registry/"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources():
    for folder, _, files in os.walk(SRC):
        for name in files:
            if name.endswith((".hpp", ".cpp")):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, SRC).replace(os.sep, "/")


def includes(relative):
    with open(os.path.join(SRC, relative), encoding="utf-8") as f:
        return INCLUDE.findall(f.read())


def unit(relative):
    return os.path.splitext(relative)[0]


def allowed(folder, header):
    if os.path.dirname(header) == folder or (folder == "." and "/" not in header):
        return True
    return any(header == rule or (rule.endswith("/") and header.startswith(rule)) for rule in ALLOWED[folder])


def main():
    breaches = []
    graph = {}
    for relative in sorted(sources()):
        folder = os.path.dirname(relative) or "."
        if folder not in ALLOWED:
            breaches.append(f"{relative}: folder {folder} has no rule in scripts/check_layout.py")
            continue
        for header in includes(relative):
            if not allowed(folder, header):
                breaches.append(f"{relative}: includes {header}, which {folder}/ may not use")
            if os.path.exists(os.path.join(SRC, header)) and unit(header) != unit(relative):
                graph.setdefault(unit(relative), set()).add(unit(header))

    # Cycles by depth-first search over units.
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                cycle = stack[stack.index(nxt):] + [nxt]
                breaches.append("include cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)

    for line in breaches:
        print("layout: " + line)
    if breaches:
        return 1
    print(f"layout: {len(graph)} units, no breach of the include rules, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
