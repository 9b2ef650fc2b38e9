#!/usr/bin/env python3
"""Keeps the operator documents in step with the agent's option table.

    docs/check_docs.py AGENT            exit 1 and a line per difference
    docs/check_docs.py --write AGENT    rewrite the generated parts
    docs/check_docs.py --metrics AGENT  check the metrics reference (runs the agent briefly)

AGENT is a built hux-os-metrics. Its --help and --help-secret texts are the option table
(names, defaults, help texts, which options are hidden). From them come the sample
configuration file (every option an operator may set, with its default) and the option
list of the manual page hux-os-metrics.8 (each option with its default and environment
variable); the check fails when either differs from what the table gives.

The metrics reference docs/metrics.md is checked against the code both ways: the agent runs
for a few seconds on loopback (dry run, no configuration download, cloud tasks off, the
listener hux-aggr-listen beside AGENT), and every name and type it sends, and every complete
metric name written in the sources under src/, must match a row; every row's last literal
component must appear in a string of the sources.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# HUX_DOCS_DIR: check another copy of docs/ (the checker's own tests use one).
DOCS = os.environ.get("HUX_DOCS_DIR") or os.path.join(ROOT, "docs")
METRICS = os.path.join(DOCS, "metrics.md")
SAMPLE = os.path.join(DOCS, "hux-os-metrics.conf.sample")
MANPAGE = os.path.join(DOCS, "man", "hux-os-metrics.8")
BEGIN, END = '.\\" BEGIN OPTIONS', '.\\" END OPTIONS'

# Options that answer and exit, and the file list itself: nothing to set in a file.
NOT_CONFIGURABLE = {"h", "help", "help-json", "help-secret", "version", "build-version",
                    "license", "config-file"}
OPTION_LINE = re.compile(r'^  -([a-z0-9-]+)="((?:[^"\\]|\\.)*)"(?:\s+(\S.*))?$')
DURATION = re.compile(r"^(\d+(\.\d+)?(h|m|s|ms|us|µs|ns))+$")


def usage(agent, flag):
    with tempfile.TemporaryDirectory() as home:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
        p = subprocess.run([agent, flag], capture_output=True, text=True, env=env, timeout=60)
    if p.returncode != 0:
        sys.exit("%s %s: exit status %d\n%s" % (agent, flag, p.returncode, p.stderr))
    return p.stdout + p.stderr


def option_table(agent):
    """name -> (default, help text, hidden), in the usage text's order."""
    def parse(text):
        table, last = {}, None
        for line in text.splitlines():
            m = OPTION_LINE.match(line)
            if m:
                last = m.group(1)
                table[last] = [json.loads('"%s"' % m.group(2)), m.group(3) or ""]
            elif last and line.startswith("    ") and line.strip():
                table[last][1] = (table[last][1] + " " + line.strip()).strip()
        return table
    public = parse(usage(agent, "--help"))
    every = parse(usage(agent, "--help-secret"))
    return {n: (d, h, n not in public) for n, (d, h) in every.items()}


def json_value(default):
    if default in ("true", "false"):
        return default == "true"
    if re.fullmatch(r"-?\d+", default):
        return int(default)
    if re.fullmatch(r"-?\d+\.\d+", default):
        return float(default)
    return default


def sample_text(table):
    options = {n: json_value(d) for n, (d, _, _) in sorted(table.items())
               if n not in NOT_CONFIGURABLE}
    return json.dumps(options, indent=2, ensure_ascii=False) + "\n"


def roff(text):
    """Help text as mdoc text lines: one sentence a line, no line starting with a dot."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"\.\s+(?=[a-z(])", ".\\& ", text)  # an abbreviation, not a sentence end
    lines = re.split(r"(?<=[.!?])\s+(?=[A-Z])", text.strip())
    out = []
    for line in lines:
        if line and line[-1] not in ".!?":
            line += "."
        cur = ""
        for word in line.split(" "):  # lines of at most 80 bytes, as mandoc's style asks
            if cur and len(cur) + 1 + len(word) > 80:
                out.append(cur)
                cur = word
            else:
                cur = word if not cur else cur + " " + word
        out.extend([cur])
    return ["\\&" + l if l.startswith((".", "'")) else l for l in out]


def placeholder(name, default):
    if default in ("true", "false"):
        return "bool"
    if DURATION.match(default):
        return "duration"
    if re.fullmatch(r"-?\d+(\.\d+)?", default):
        return "number"
    lists = ("aggr-uri", "config-file", "parameter-store-prefix", "disk-usage-exclude",
             "disk-usage-types")
    return "list" if name in lists else "value"


def man_block(table):
    out = [".Bl -tag -width Ds"]
    for name, (default, help_text, hidden) in sorted(table.items()):
        out.append(".It Fl -%s Ns = Ns Ar %s" % (name, placeholder(name, default)))
        out.extend(roff(help_text or name))
        shown = "empty" if default == "" else None
        if shown:
            out.append("Default: empty.")
        else:
            out.append("Default:")
            out.append(".Ql %s ." % default.replace("\\", "\\e").replace('"', '\\(dq'))
        out.append("Environment:")
        out.append(".Ev HUX_%s%s" % (name.upper().replace("-", "_"),
                                     " ;" if hidden else " ."))
        if hidden:
            out.append("hidden.")
    out.append(".El")
    return out


def man_text(table, current):
    lines = current.split("\n")
    try:
        b, e = lines.index(BEGIN), lines.index(END)
    except ValueError:
        sys.exit("%s: the markers %s and %s are missing" % (MANPAGE, BEGIN, END))
    return "\n".join(lines[:b + 1] + man_block(table) + lines[e:])


def sample_accepted(agent):
    """The agent takes every value of the sample file (--help answers after all sources)."""
    with tempfile.TemporaryDirectory() as home:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
        p = subprocess.run([agent, "--config-file=" + SAMPLE, "--help"], capture_output=True,
                           text=True, env=env, timeout=60)
    if p.returncode != 0:
        print("%s: the agent rejects it (exit status %d): %s"
              % (os.path.relpath(SAMPLE), p.returncode, (p.stderr or p.stdout).strip()))
        return False
    return True


# --- the metrics reference ---

ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|\s*([^|]+?)\s*\|[^|]*\|\s*([^|]+?)\s*\|")
CODE_NAME = re.compile(r'"((?:os|agents|aws|gcp)\.[a-z0-9_.%<>]*)"')
# Rows built from names a cloud service gives: no string of the sources spells them.
FROM_OUTSIDE = {"EC2", "GCE"}


def metric_rows():
    rows = []
    with open(METRICS, encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if m and m.group(1) != "name":
                types = {t.strip() for t in m.group(2).split(",")}
                platforms = {p.strip() for p in m.group(3).split(",")}
                rows.append((m.group(1), types, platforms))
    return rows


def row_pattern(name):
    """A row's name as a regex: <path> is one or more components, any other <x> one."""
    parts = []
    for comp in name.split("."):
        if comp == "<path>":
            parts.append(r"[^.]+(?:\.[^.]+)*")
        elif comp.startswith("<") and comp.endswith(">"):
            parts.append(r"[^.]+")
        else:
            parts.append(re.escape(comp))
    return re.compile(r"\.".join(parts) + "$")


def shape(name):
    """Placeholders of either notation (<x>, %s, %) as '*': the form names are compared in."""
    return ".".join("*" if c.startswith("<") or "%" in c else c for c in name.split("."))


def source_strings():
    """(path, line, text) of the string literals in src/, comment lines left out."""
    for dirpath, dirs, files in os.walk(os.path.join(ROOT, "src")):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    if line.strip().startswith("//"):
                        continue
                    for lit in re.findall(r'"((?:[^"\\]|\\.)*)"', line):
                        yield os.path.relpath(path, ROOT), n, lit


def run_agent_names(agent):
    """(name, type) of everything the agent sends in a few seconds of its main job."""
    listen = os.path.join(os.path.dirname(agent), "hux-aggr-listen")
    with tempfile.TemporaryDirectory() as work:
        for d in ("home", "log", "lock", "run"):
            os.mkdir(os.path.join(work, d))
        out = open(os.path.join(work, "seen"), "w+")
        lst = subprocess.Popen([listen, "--no-timestamps", "127.0.0.1:0"], stdout=out,
                               stderr=subprocess.PIPE, text=True)
        try:
            first = lst.stderr.readline()
            m = re.search(r"listening on (\S+)", first)
            if not m:
                sys.exit("hux-aggr-listen did not start: " + first)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "HOME": os.path.join(work, "home"),
                   "AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9/",
                   "AWS_ENDPOINT_URL": "http://127.0.0.1:9/", "GCE_METADATA_HOST": "127.0.0.1:9",
                   "MONITORING_EMULATOR_HOST": "127.0.0.1:9"}
            agent_p = subprocess.Popen(
                [agent, "--api-token=docs", "--host-id=1", "--dry-run", "--fetch-config=false",
                 "--api-uri=https://127.0.0.1:9/api", "--enable-cloudwatch=false",
                 "--log-type=stderr", "--aggr-uri=" + m.group(1),
                 "--log-dir=" + os.path.join(work, "log"),
                 "--lock-dir=" + os.path.join(work, "lock"),
                 "--run-dir=" + os.path.join(work, "run")],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                agent_p.wait(timeout=4)
                sys.exit("the agent ended early with status %d" % agent_p.returncode)
            except subprocess.TimeoutExpired:
                agent_p.terminate()
                agent_p.wait(timeout=15)
        finally:
            lst.terminate()
            lst.wait(timeout=15)
        out.seek(0)
        seen = set()
        for line in out:
            f = line.split()
            if len(f) >= 4:
                seen.add((f[1], f[3]))
        return seen


def check_metrics(agent):
    rows = metric_rows()
    if not rows:
        return ["%s: no rows" % os.path.relpath(METRICS, ROOT)]
    compiled = [(row_pattern(n), types, n) for n, types, _ in rows]
    bad = []
    seen = run_agent_names(agent)
    if not seen:
        bad.append("the agent sent nothing in its run")
    for name, typ in sorted(seen):
        hits = [r for r in compiled if r[0].match(name)]
        if not hits:
            bad.append("sent but not in metrics.md: %s (%s)" % (name, typ))
        elif not any(typ in types for _, types, _ in hits):
            bad.append("sent as type %s, metrics.md says otherwise: %s" % (typ, name))
    row_shapes = {shape(n) for n, _, _ in rows}
    literals = []
    for path, line, lit in source_strings():
        literals.append(lit)
        if not CODE_NAME.fullmatch('"%s"' % lit) or lit.endswith(".*"):
            continue
        if lit.count(".") < 2 and not lit.endswith("."):
            continue  # "gcp.ctx" names a task; every metric name has three components
        stem = lit.rstrip(".")
        is_prefix = any(n.startswith(stem + ".") for n, _, _ in rows)
        if lit.endswith("."):  # a prefix the code builds names on ("os.net.")
            if not is_prefix:
                bad.append("%s:%d: no metric in metrics.md begins with %s" % (path, line, lit))
        elif not (shape(lit) in row_shapes or any(p.match(lit) for p, _, _ in compiled)
                  or is_prefix):
            bad.append("%s:%d: metric name %s is not in metrics.md" % (path, line, lit))
    text = "\n".join(literals)
    for name, _, platforms in rows:
        if platforms <= FROM_OUTSIDE:
            continue
        parts = name.split(".")
        if parts[-1].startswith("<"):
            # a family: the literal part before its first placeholder starts some string
            fixed = ".".join(parts[:next(i for i, p in enumerate(parts) if p.startswith("<"))])
            found = re.search(r"(^|\n)" + re.escape(fixed) + r"(\.|\n|$)", text)
        else:
            found = re.search(r"(^|[^A-Za-z0-9_])" + re.escape(parts[-1]) + r"($|[^A-Za-z0-9_])",
                              text, re.M)
        if not found:
            bad.append("in metrics.md but in no string of src/: %s" % name)
    return bad


def main(argv):
    write = "--write" in argv
    args = [a for a in argv if a not in ("--write", "--metrics")]
    if len(args) != 1:
        sys.exit(__doc__)
    if "--metrics" in argv:
        bad = check_metrics(args[0])
        for b in bad:
            print(b)
        return 1 if bad else 0
    table = option_table(args[0])
    if not table:
        sys.exit("no options read from %s" % args[0])
    wanted = {SAMPLE: sample_text(table)}
    with open(MANPAGE, encoding="utf-8") as f:
        wanted[MANPAGE] = man_text(table, f.read())
    bad = 0
    for path, text in wanted.items():
        have = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
        if have == text:
            continue
        if write:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            print("wrote", os.path.relpath(path, DOCS))
            continue
        bad = 1
        print("%s differs from the agent's option table (docs/check_docs.py --write AGENT):"
              % os.path.relpath(path, DOCS))
        import difflib
        for line in difflib.unified_diff(have.splitlines(), text.splitlines(), "have", "want",
                                         lineterm="", n=1):
            print("  " + line)
    if not write and not sample_accepted(args[0]):
        bad = 1
    return bad


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
