#!/usr/bin/env python3
"""Keeps the layers: what is built from src/agent/ (the agent's entry, options, task table and
its tasks, among them the cloud tasks) sits on top. No other library of src/ and no tool
links it, even through another library, so the tools and the subsystems below build and test
without the agent. The cloud clients of src/cloud/ are the platform of the agent's cloud
tasks: they link none of the agent's own machinery either (task states and check-in, the
service API, the tag syncer, the ticker). And no two libraries link each other round.

    tools/lint/check_layers.py GRAPH [ROOT]     exit 1 and one line per violation

GRAPH is the link graph CMake writes at configure time (hux-link-graph.txt in the build
directory, cmake/HuxLinkGraph.cmake): one target a line, name, type, source folder and its
direct link items, public and private alike. With the source tree ROOT the same rules hold
for the includes, which a header-only use does not show in the links.
"""

import os
import re
import sys

AGENT_FOLDER = "src/agent"
CLOUD_CLIENT_FOLDER = "src/cloud"
# What the agent's tasks are built of, which the clients under them must not need.
AGENT_MACHINERY = ("hux_checkin", "hux_api", "hux_tags", "hux_polytick")

LINK_ONLY = re.compile(r"^\$<LINK_ONLY:([^>]+)>$")
QUOTE_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_graph(path):
    """{target: (type, folder, [direct project deps])}; items not a target here are left out."""
    rows = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, kind, folder, items = (line.split("\t") + ["", "", ""])[:4]
            deps = []
            for item in items.split(";") if items else []:
                m = LINK_ONLY.match(item)
                if m:
                    item = m.group(1)
                if "$<" in item or item in deps:
                    continue
                deps.append(item)
            rows[name] = (kind, folder, deps)
    return {n: (k, f, [d for d in deps if d in rows]) for n, (k, f, deps) in rows.items()}


def under(folder, top):
    return folder == top or folder.startswith(top + "/")


def is_library(kind):
    return kind in ("STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY")


def paths_from(graph, start):
    """{reached target: the chain of targets from start to it}, by breadth-first search."""
    chains = {start: [start]}
    queue = [start]
    while queue:
        t = queue.pop(0)
        for d in graph[t][2]:
            if d not in chains:
                chains[d] = chains[t] + [d]
                queue.append(d)
    return chains


def cycles(graph):
    """One line per cycle among the libraries, found by depth-first search."""
    found, state = [], {}

    def visit(t, stack):
        state[t] = 1
        stack.append(t)
        for d in graph[t][2]:
            if not is_library(graph[d][0]):
                continue
            if state.get(d) == 1:
                found.append(" -> ".join(stack[stack.index(d):] + [d]))
            elif d not in state:
                visit(d, stack)
        stack.pop()
        state[t] = 2

    for t in sorted(graph):
        if t not in state and is_library(graph[t][0]):
            visit(t, [])
    return found


def violations(graph):
    bad = []
    for name in sorted(graph):
        kind, folder, _ = graph[name]
        below = (under(folder, "src") and not under(folder, AGENT_FOLDER)) or under(folder, "tools")
        if not below or not (is_library(kind) or kind == "EXECUTABLE"):
            continue
        chains = paths_from(graph, name)
        for reached in sorted(chains):
            if under(graph[reached][1], AGENT_FOLDER):
                bad.append("%s (%s) links the agent's %s: %s" %
                           (name, folder, reached, " -> ".join(chains[reached])))
        if under(folder, CLOUD_CLIENT_FOLDER):
            for reached in AGENT_MACHINERY:
                if reached in chains:
                    bad.append("%s (%s) links the agent's machinery %s: %s" %
                               (name, folder, reached, " -> ".join(chains[reached])))
    bad += ["link cycle: " + c for c in cycles(graph)]
    return bad


def include_violations(root):
    """One line per include of the agent's headers from below it, and of the agent's
    machinery from the cloud clients."""
    machinery = tuple(name[len("hux_"):] + "/" for name in AGENT_MACHINERY)
    bad = []
    for top in ("src", "tools"):
        for dirpath, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
            if under(rel_dir, AGENT_FOLDER):
                dirs[:] = []
                continue
            for name in sorted(files):
                if not name.endswith((".c", ".cpp", ".h")):
                    continue
                rel = rel_dir + "/" + name
                with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        m = QUOTE_INCLUDE.match(line)
                        if not m:
                            continue
                        header = m.group(1)
                        if under(header, AGENT_FOLDER[len("src/"):]):
                            bad.append('%s:%d: includes the agent\'s "%s"' % (rel, n, header))
                        elif under(rel_dir, CLOUD_CLIENT_FOLDER) and header.startswith(machinery):
                            bad.append('%s:%d: includes the agent\'s machinery "%s"' %
                                       (rel, n, header))
    return bad


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    graph = read_graph(argv[1])
    bad = violations(graph)
    if len(argv) == 3:
        bad += include_violations(argv[2])
    for line in bad:
        print(line)
    if bad:
        return 1
    libraries = sum(1 for k, f, _ in graph.values()
                    if is_library(k) and (under(f, "src") or under(f, "tools")))
    print("layers: %d libraries of src/ and tools/, none below the agent links it" % libraries)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
