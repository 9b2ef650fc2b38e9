#!/usr/bin/env python3
"""Keeps the seams: real time, the environment, the OS's counters and platform #ifdefs are
reached only through the few files that wrap them, so everything else runs on the injected
clock and the fixture platform in tests.

It also keeps the project's headers off the system's paths. Ours are included as "sys/x.h"
and the system's as <sys/x.h>; a header of ours at a path that some file includes with <...>
(src/sys/sysctl.h beside <sys/sysctl.h>) is one include-path change away from replacing the
system's, and then the FreeBSD backend compiles against the wrong declarations. So every
<...> include is compared with the tail of every project header's path, whatever directory
may become an include root, and a project header included with <...> fails the same way.

    tools/lint/check_seams.py [ROOT]     exit 1 and one line per violation

A line may opt out with a comment "seam-ok: <reason>". Comment lines are not checked.
"""

import os
import re
import sys

# pattern, what it is, the paths (prefixes under the root) where it belongs
RULES = [
    (r"steady_clock::now|system_clock::now", "the real clock", ["src/runtime/clock.cpp"]),
    (r"\bsleep_for\b|\busleep\s*\(|\bnanosleep\s*\(", "a real sleep", ["src/runtime/clock.cpp"]),
    (r"(::|std::)getenv\s*\(|\bsecure_getenv\s*\(", "the process environment",
     ["src/config/env.cpp"]),
    (r"\"/proc\b|\"/sys/", "a Linux /proc or /sys path", ["src/sys/linuxemu/"]),
    (r"\bsysctlbyname\s*\(|\bkvm_(openfiles|getprocs|close)\s*\(", "a FreeBSD system call",
     ["src/sys/freebsd/"]),
    (r"#\s*if(def|ndef)?\b.*\b(__FreeBSD__|__linux__)", "a platform #ifdef",
     ["src/sys/", "src/runtime/task.cpp"]),
]

SOURCES = (".cpp", ".h")

# Trees whose files include headers, and the stand-ins for FreeBSD's system headers that the
# FreeBSD compile check puts on the <...> path on purpose.
INCLUDING_TOPS = ("src", "tools", "tests", "bench")
SYSTEM_STAND_INS = ("tests/freebsd_api/include/",)

ANGLE_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>")


def project_files(root, tops, suffixes):
    for top in tops:
        for dirpath, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(suffixes):
                    path = os.path.join(dirpath, name)
                    yield path, os.path.relpath(path, root).replace(os.sep, "/")


def header_collisions(root):
    """One line per <...> include that names a path a project header also has."""
    headers = [rel for _, rel in project_files(root, INCLUDING_TOPS, (".h", ".hpp"))
               if not rel.startswith(SYSTEM_STAND_INS)]
    bad = []
    for path, rel in project_files(root, INCLUDING_TOPS, SOURCES + (".hpp",)):
        if rel.startswith(SYSTEM_STAND_INS):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = ANGLE_INCLUDE.match(line)
                if not m:
                    continue
                wanted = m.group(1).strip()
                for h in headers:
                    if h == wanted or h.endswith("/" + wanted):
                        bad.append("%s:%d: <%s> is also the path of the project header %s: "
                                   "rename the header (ours are included with \"...\")"
                                   % (rel, n, wanted, h))
    return bad


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../..")
    root = os.path.abspath(root)
    bad = []
    for top in ("src", "tools"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        code = line.strip()
                        if code.startswith("//") or "seam-ok:" in line:
                            continue
                        for pattern, what, allowed in RULES:
                            if re.search(pattern, line) and not any(rel.startswith(a) for a in allowed):
                                bad.append("%s:%d: %s outside %s" % (rel, n, what, ", ".join(allowed)))
    bad.extend(header_collisions(root))
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
