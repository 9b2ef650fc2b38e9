#!/usr/bin/env python3
"""A stand-in for FreeBSD's daemon(8), for running the rc.d script on this host: the
options the script may use, with daemon(8)'s meaning for where the child's output goes.

  -f          standard input, output and error of the child to /dev/null
  -S          the child's output to syslog (here: lines "facility.priority tag: text"
              appended to $FAKE_SYSLOG); implied by -T, -s and -l
  -T tag, -s priority, -l facility   syslog tag (default daemon), priority (notice),
              facility (daemon)
  -o file     the child's output appended to file
  -m mask     which output goes to syslog or the file: 1 stdout, 2 stderr, 3 both
  -p file     the child's pid written to file
  -P file, -t title, -u user, -c, -r, -H   accepted (the supervisor's pid file, title,
              user, chdir, restart, reopen: nothing here needs them)

Unlike daemon(8) it stays in the foreground until the child ends and exits with its status,
so a test sees the whole run. Anything else is refused with status 64."""

import os
import subprocess
import sys


def main(argv):
    opts = {"f": False, "S": False, "T": "daemon", "s": "notice", "l": "daemon", "o": None,
            "m": 3, "p": None}
    i = 0
    while i < len(argv) and argv[i].startswith("-") and argv[i] != "--":
        flag = argv[i][1:]
        if flag in ("f", "S", "c", "r", "H"):
            if flag in opts:
                opts[flag] = True
            i += 1
        elif flag in ("T", "s", "l", "o", "m", "p", "P", "t", "u") and i + 1 < len(argv):
            value = argv[i + 1]
            if flag in ("T", "s", "l"):
                opts["S"] = True
            if flag == "m":
                value = int(value)
            opts[flag] = value
            i += 2
        else:
            sys.stderr.write("daemon: unknown option %s\n" % argv[i])
            return 64
    if i < len(argv) and argv[i] == "--":
        i += 1
    command = argv[i:]
    if not command:
        sys.stderr.write("daemon: no command\n")
        return 64

    captured = opts["S"] or opts["o"] is not None
    devnull = subprocess.DEVNULL
    stdin = devnull if opts["f"] else None
    out = err = None
    if opts["f"]:
        out = err = devnull
    if captured:
        if opts["m"] & 1:
            out = subprocess.PIPE
        if opts["m"] & 2:
            err = subprocess.STDOUT if out == subprocess.PIPE else subprocess.PIPE
    child = subprocess.Popen(command, stdin=stdin, stdout=out, stderr=err)
    if opts["p"]:
        with open(opts["p"], "w") as f:
            f.write("%d\n" % child.pid)
    if captured:
        stream = child.stdout if child.stdout is not None else child.stderr
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if opts["S"]:
                with open(os.environ["FAKE_SYSLOG"], "a") as f:
                    f.write("%s.%s %s: %s\n" % (opts["l"], opts["s"], opts["T"], line))
            if opts["o"]:
                with open(opts["o"], "a") as f:
                    f.write(line + "\n")
    return child.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
