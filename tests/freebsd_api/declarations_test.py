#!/usr/bin/env python3
"""The FreeBSD compile check's own checks.

    declarations_test.py paths --root SRC --checked LIST
        Every FreeBSD path of src/ and tools/ is compiled by the check: each file named for
        FreeBSD, each file with a __FreeBSD__ branch, each file a build file picks for
        FreeBSD alone. LIST is what the check compiles (CMake writes it).

    declarations_test.py probe-source --include DIR --out FILE
        Writes a C++ program that prints every constant, structure layout, scalar type and
        prototype the stand-in headers in DIR declare, as the compiler sees them.

    declarations_test.py sources --probe PROGRAM --include DIR [--rust DIR] [--go DIR]
        Holds the program's output against two independent transcriptions of FreeBSD 14's
        amd64 headers: the Rust libc crate's FreeBSD module (Debian's librust-libc-dev) and
        Go's golang.org/x/sys/unix (golang-golang-x-sys-dev). Fails on any disagreement, and
        on a declaration neither holds unless it is listed below with the reason. Without the
        sources it fails under CI=true and skips (status 77) elsewhere.
"""

import argparse
import glob
import os
import re
import subprocess
import sys

SKIP = 77

# ---------------------------------------------------------------------------------------------
# The FreeBSD paths.

SOURCE_SUFFIXES = (".c", ".cc", ".cpp")
FREEBSD_BRANCH = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*__FreeBSD__")


def cmake_freebsd_sources(root):
    """Source files that a build file names only on its FreeBSD side of an
    if(CMAKE_SYSTEM_NAME STREQUAL "FreeBSD") (or the else side of an if(NOT ...)), with the
    directories it adds there."""
    found = set()
    for dirpath, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")))
        if "CMakeLists.txt" not in files:
            continue
        path = os.path.join(dirpath, "CMakeLists.txt")
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        stack = []  # per open if(): is the current branch FreeBSD's (True), not (False), n/a
        for line in text.splitlines():
            s = line.strip()
            m = re.match(r"(if|elseif)\s*\((.*)\)\s*$", s, re.I)
            if m:
                cond = m.group(2)
                side = None
                if re.search(r'CMAKE_SYSTEM_NAME\s+STREQUAL\s+"?FreeBSD"?', cond):
                    side = not re.match(r"\s*NOT\b", cond)
                if m.group(1).lower() == "if":
                    stack.append([side, side])
                elif stack:
                    stack[-1][1] = side
                continue
            if re.match(r"else\s*\(", s, re.I) and stack:
                first = stack[-1][0]
                stack[-1][1] = (not first) if first is not None else None
                continue
            if re.match(r"endif\s*\(", s, re.I) and stack:
                stack.pop()
                continue
            if not any(branch[1] for branch in stack):
                continue
            for word in re.findall(r"[\w./${}-]+", s):
                word = word.replace("${CMAKE_CURRENT_SOURCE_DIR}/", "")
                if word.endswith(SOURCE_SUFFIXES) and "$" not in word:
                    found.add(os.path.normpath(os.path.join(dirpath, word)))
            sub = re.match(r"add_subdirectory\s*\(\s*([\w./-]+)", s, re.I)
            if sub:
                for d, _, names in os.walk(os.path.join(dirpath, sub.group(1))):
                    found.update(os.path.join(d, n) for n in names if n.endswith(SOURCE_SUFFIXES))
    return found


def freebsd_paths(root):
    """Relative paths of every FreeBSD path under src/ and tools/, with why."""
    paths = {}
    for top in ("src", "tools"):
        for dirpath, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                if "freebsd" in name.lower():
                    paths[rel] = "a FreeBSD file"
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        if FREEBSD_BRANCH.match(line):
                            paths[rel] = "a __FreeBSD__ branch at line %d" % n
                            break
    for path in cmake_freebsd_sources(root):
        rel = os.path.relpath(path, root)
        if rel.startswith(("src" + os.sep, "tools" + os.sep)):
            paths.setdefault(rel, "picked for FreeBSD by a build file")
    return paths


def cmd_paths(args):
    root = os.path.abspath(args.root)
    with open(args.checked, encoding="utf-8") as f:
        checked = {os.path.relpath(os.path.abspath(l.strip()), root) for l in f if l.strip()}
    wanted = freebsd_paths(root)
    missing = sorted(p for p in wanted if p not in checked)
    for p in missing:
        print("%s: %s, not compiled by the FreeBSD check (hux_freebsd_api_check): add it to "
              "tests/freebsd_api/CMakeLists.txt, or re-run cmake if it is new" % (p, wanted[p]))
    print("freebsd paths: %d found, %d compiled by the check, %d missing"
          % (len(wanted), len(checked), len(missing)))
    return 1 if missing else 0


# ---------------------------------------------------------------------------------------------
# The stand-in headers.

def strip_c_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def matching_brace(text, open_at):
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    raise ValueError("unbalanced braces")


class Header:
    def __init__(self, rel, text):
        self.rel = rel
        self.macros = {}      # name -> expansion (object-like only)
        self.enumerators = []
        self.structs = []     # (key, C type to name it by, [field names])
        self.scalars = []     # typedef names of scalar types
        self.functions = []
        self.parse(strip_c_comments(text))

    def parse(self, text):
        for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+)(?!\()[ \t]*(.*)$", text, re.M):
            self.macros[m.group(1)] = m.group(2).strip()
        code = re.sub(r"^[ \t]*#.*$", "", text, flags=re.M)
        code = re.sub(r"__attribute__\s*\(\(.*?\)\)", "", code)
        for block in re.findall(r"__BEGIN_DECLS(.*?)__END_DECLS", code, re.S):
            for stmt in block.split(";"):
                m = re.search(r"(\w+)\s*\(", stmt)
                if m:
                    self.functions.append(m.group(1))
        code = re.sub(r"__BEGIN_DECLS.*?__END_DECLS", ";", code, flags=re.S)
        pos = 0
        while pos < len(code):
            end = code.find(";", pos)
            brace = code.find("{", pos)
            if end < 0:
                break
            if 0 <= brace < end:
                close = matching_brace(code, brace)
                end = code.find(";", close)
                if end < 0:
                    end = len(code)
                head, body, tail = code[pos:brace], code[brace + 1:close], code[close + 1:end]
                self.aggregate(head.split(), body, tail.strip())
            else:
                self.declaration(code[pos:end].split())
            pos = end + 1

    def aggregate(self, head, body, tail):
        typedef = bool(head) and head[0] == "typedef"
        head = [w for w in head if w != "typedef"]
        if head and head[0] == "enum":
            for item in body.split(","):
                name = item.split("=")[0].strip()
                if name:
                    self.enumerators.append(name)
            return
        if not head or head[0] != "struct":
            return
        tag = head[1] if len(head) > 1 else None
        if typedef and tail:
            # A stand-in renamed beside a host type of the same name: FreeBSD's name.
            key, ctype = re.sub(r"^hux_freebsd_", "", tail), tail
        elif tag:
            key, ctype = tag, "struct " + tag
        else:
            return
        fields = []
        for decl in split_fields(body):
            fields.append(decl)
        self.structs.append((key, ctype, fields))

    def declaration(self, words):
        if len(words) >= 3 and words[0] == "typedef" and words[1] not in ("struct", "enum"):
            self.scalars.append(words[-1])


def split_fields(body):
    names, depth, start = [], 0, 0
    for i, ch in enumerate(body):
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
        elif ch == ";" and depth == 0:
            decl = re.sub(r"\{.*\}", " ", body[start:i], flags=re.S)
            decl = re.sub(r"\[[^\]]*\]", "", decl)
            m = re.search(r"(\w+)\s*$", decl)
            if m:
                names.append(m.group(1))
            start = i + 1
    return names


def read_headers(include):
    headers = []
    for path in sorted(glob.glob(os.path.join(include, "**", "*.h"), recursive=True)):
        with open(path, encoding="utf-8") as f:
            headers.append(Header(os.path.relpath(path, include), f.read()))
    return headers


def integer_macros(headers):
    """The object-like macros whose expansion is an integer expression over numbers, casts to
    the stand-ins' integer types and other such macros."""
    macros = {}
    for h in headers:
        macros.update(h.macros)
    casts = {"int", "long", "unsigned", "char", "short", "uint64_t", "int64_t", "uint32_t",
             "int32_t", "rlim_t", "size_t", "sizeof"}
    verdict = {}

    def ok(name, seen=()):
        if name in verdict:
            return verdict[name]
        value = macros[name]
        good = bool(value) and '"' not in value and "__builtin" not in value
        for word in re.findall(r"\b[A-Za-z_]\w*\b", value) if good else []:
            if re.fullmatch(r"[0-9]\w*", word) or word in casts:
                continue
            if word in macros and word not in seen and ok(word, seen + (name,)):
                continue
            good = False
            break
        verdict[name] = good
        return good

    return sorted(n for n in macros if ok(n))


PROBE_HEAD = r"""// Generated by declarations_test.py from the FreeBSD stand-in headers: prints what they
// declare, as the compiler sees it.
#include <cstddef>
#include <cstdio>
#include <type_traits>
%(includes)s

namespace {

template <class T>
const char* Kind() {
  static char buf[32];
  if constexpr (std::is_void_v<T>) {
    return "void";
  } else if constexpr (std::is_pointer_v<T> || std::is_array_v<T>) {
    return "ptr";
  } else if constexpr (std::is_enum_v<T>) {
    return Kind<std::underlying_type_t<T>>();
  } else if constexpr (std::is_integral_v<T>) {
    std::snprintf(buf, sizeof buf, "%%c%%zu", std::is_signed_v<T> ? 'i' : 'u', sizeof(T));
    return buf;
  } else {
    std::snprintf(buf, sizeof buf, "struct%%zu", sizeof(T));
    return buf;
  }
}

template <class T>
void Const(const char* name, T value) {
  static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "not an integer constant");
  if constexpr (std::is_enum_v<T>) {
    Const(name, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_signed_v<T>) {
    std::printf("const %%s %%lld\n", name, static_cast<long long>(value));
  } else {
    std::printf("const %%s %%llu\n", name, static_cast<unsigned long long>(value));
  }
}

template <class T>
void Struct(const char* key) {
  std::printf("struct %%s %%zu %%zu\n", key, sizeof(T), alignof(T));
}

void Field(const char* key, const char* name, std::size_t offset, std::size_t size) {
  std::printf("field %%s %%s %%zu %%zu\n", key, name, offset, size);
}

template <class T>
void Scalar(const char* name) {
  std::printf("type %%s %%s\n", name, Kind<T>());
}

// The prototype through decltype: nothing is called or linked.
template <class F>
struct Prototype;
template <class R, class... A>
struct Prototype<R (*)(A...)> {
  static void Print(const char* name) {
    std::printf("fn %%s %%s", name, Kind<R>());
    ((std::printf(" %%s", Kind<A>())), ...);
    std::printf("\n");
  }
};
// The host's C library marks its calls as not throwing, which clang makes part of the type.
template <class R, class... A>
struct Prototype<R (*)(A...) noexcept> : Prototype<R (*)(A...)> {};

}  // namespace

#define FIELD(T, key, f) Field(key, #f, offsetof(T, f), sizeof(static_cast<T*>(nullptr)->f))

int main() {
"""

# Host types the stand-ins build on (the host's are FreeBSD's size on amd64): read back too.
HOST_STRUCTS = [("timeval", "struct timeval", ["tv_sec", "tv_usec"])]


def cmd_probe_source(args):
    headers = read_headers(args.include)
    lines = []
    for name in integer_macros(headers):
        lines.append('  Const("%s", %s);' % (name, name))
    for h in headers:
        for name in h.enumerators:
            lines.append('  Const("%s", %s);' % (name, name))
    for key, ctype, fields in HOST_STRUCTS + [s for h in headers for s in h.structs]:
        lines.append('  Struct<%s>("%s");' % (ctype, key))
        for f in fields:
            lines.append('  FIELD(%s, "%s", %s);' % (ctype, key, f))
    for h in headers:
        for name in h.scalars:
            lines.append('  Scalar<%s>("%s");' % (name, name))
        for name in h.functions:
            lines.append('  Prototype<decltype(&::%s)>::Print("%s");' % (name, name))
    includes = "\n".join("#include <%s>" % h.rel for h in headers)
    text = PROBE_HEAD % {"includes": includes} + "\n".join(lines) + "\n  return 0;\n}\n"
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


class Ours:
    """What the probe printed."""

    def __init__(self, output):
        self.consts, self.structs, self.fields, self.types, self.functions = {}, {}, {}, {}, {}
        for line in output.splitlines():
            w = line.split()
            if w[0] == "const":
                self.consts[w[1]] = int(w[2])
            elif w[0] == "struct":
                self.structs[w[1]] = (int(w[2]), int(w[3]))
                self.fields[w[1]] = []
            elif w[0] == "field":
                self.fields[w[1]].append((w[2], int(w[3]), int(w[4])))
            elif w[0] == "type":
                self.types[w[1]] = w[2]
            elif w[0] == "fn":
                self.functions[w[1]] = w[2:]


# ---------------------------------------------------------------------------------------------
# Layouts of the transcriptions: C's rules for amd64, which both follow.

class Layout:
    def __init__(self, size, align, fields=None, kind=None):
        self.size, self.align, self.fields, self.kind = size, align, fields or [], kind


def lay_out(members, union=False, min_align=1):
    """members: [(name, Layout)] -> Layout with [(name, offset, size)]."""
    offset, align, fields = 0, min_align, []
    for name, m in members:
        align = max(align, m.align)
        if union:
            fields.append((name, 0, m.size))
            offset = max(offset, m.size)
        else:
            offset = (offset + m.align - 1) // m.align * m.align
            fields.append((name, offset, m.size))
            offset += m.size
    size = (offset + align - 1) // align * align
    return Layout(size, align, fields, "struct%d" % size)


def scalar(kind):
    size = int(kind[1:]) if kind[0] in "iu" else 8
    return Layout(size, size, kind=kind)


POINTER = Layout(8, 8, kind="ptr")


# ---------------------------------------------------------------------------------------------
# Rust's libc crate.

RUST_CFG = {
    "target_os": "freebsd", "target_family": "unix", "target_arch": "x86_64",
    "target_pointer_width": "64", "target_endian": "little", "target_env": "",
    "target_vendor": "unknown",
}
RUST_FLAGS = {"unix", "freebsd14", "libc_union", "libc_align", "libc_packedN",
              "libc_const_size_of", "libc_cfg_target_vendor", "libc_core_cvoid", "libc_int128",
              "libc_underscore_const_names", "libc_priv_mod_use", "libc_long_array"}


def rust_cfg(expr):
    expr = expr.strip()
    m = re.match(r"(any|all|not)\s*\((.*)\)$", expr, re.S)
    if m:
        parts = split_top(m.group(2))
        values = [rust_cfg(p) for p in parts if p.strip()]
        if m.group(1) == "any":
            return any(values)
        if m.group(1) == "all":
            return all(values)
        return not values[0]
    m = re.match(r'(\w+)\s*=\s*"([^"]*)"$', expr)
    if m:
        return RUST_CFG.get(m.group(1)) == m.group(2)
    return expr in RUST_FLAGS


def split_top(text, sep=","):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def resolve_cfg_if(text):
    """Replaces every cfg_if! { if #[cfg(..)] {..} else if .. else {..} } by its branch."""
    while True:
        m = re.search(r"cfg_if!\s*\{", text)
        if not m:
            return text
        outer_open = m.end() - 1
        outer_close = matching_brace(text, outer_open)
        inner = text[outer_open + 1:outer_close]
        chosen, pos = "", 0
        while True:
            b = re.compile(r"\s*(?:else\s+)?if\s+#\[cfg\((.*?)\)\]\s*\{", re.S).match(inner, pos)
            if b:
                close = matching_brace(inner, b.end() - 1)
                if rust_cfg(b.group(1)):
                    chosen = inner[b.end():close]
                    break
                pos = close + 1
                continue
            e = re.compile(r"\s*else\s*\{", re.S).match(inner, pos)
            if e:
                close = matching_brace(inner, e.end() - 1)
                chosen = inner[e.end():close]
            break
        text = text[:m.start()] + chosen + text[outer_close + 1:]


def drop_cfg_items(text):
    """Removes the item (up to its ';' or its braced body) after a false #[cfg(..)]."""
    out, pos = [], 0
    pattern = re.compile(r"#\[cfg\(")
    while True:
        m = pattern.search(text, pos)
        if not m:
            out.append(text[pos:])
            return "".join(out)
        depth, i = 1, m.end()
        while depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        cond = text[m.end():i - 1]
        attr_end = text.index("]", i) + 1
        out.append(text[pos:m.start()])
        if rust_cfg(cond):
            pos = attr_end
            continue
        # Skip the item: a field ends at ',' (or the closing brace), an item at ';' or '}'.
        j, depth = attr_end, 0
        while j < len(text):
            ch = text[j]
            if ch in "([{<":
                depth += 1
            elif ch in ")]}>":
                if depth == 0:
                    break
                depth -= 1
                if depth == 0 and ch == "}":
                    j += 1
                    break
            elif ch in ",;" and depth == 0:
                j += 1
                break
            j += 1
        pos = j


class Rust:
    PRIMITIVES = {"i8": "i1", "u8": "u1", "i16": "i2", "u16": "u2", "i32": "i4", "u32": "u4",
                  "i64": "i8", "u64": "u8", "isize": "i8", "usize": "u8", "bool": "u1",
                  "f32": "f4", "f64": "f8", "c_void": "void", "i128": "i16", "u128": "u16"}

    def __init__(self, crate):
        unix = os.path.join(crate, "src", "unix")
        fb = os.path.join(unix, "bsd", "freebsdlike", "freebsd")
        # The most particular first: a name is taken from the first file defining it.
        self.files = [os.path.join(fb, "freebsd14", "x86_64.rs"),
                      os.path.join(fb, "freebsd14", "b64.rs"),
                      os.path.join(fb, "freebsd14", "mod.rs"),
                      os.path.join(fb, "x86_64", "align.rs"),
                      os.path.join(fb, "x86_64", "mod.rs"),
                      os.path.join(fb, "mod.rs"),
                      os.path.join(unix, "bsd", "freebsdlike", "mod.rs"),
                      os.path.join(unix, "bsd", "mod.rs"),
                      os.path.join(unix, "mod.rs")]
        self.consts, self.types, self.structs, self.functions = {}, {}, {}, {}
        for path in self.files:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
            text = re.sub(r"//[^\n]*", "", text)
            text = drop_cfg_items(resolve_cfg_if(text))
            self.read(text)
        self.layouts = {}

    def read(self, text):
        for m in re.finditer(r"\bpub\s+const\s+(\w+)\s*:\s*([^=]+?)\s*=\s*([^;]+);", text):
            self.consts.setdefault(m.group(1), m.group(3).strip())
        for m in re.finditer(r"\bpub\s+type\s+(\w+)\s*=\s*([^;]+);", text):
            self.types.setdefault(m.group(1), m.group(2).strip())
        for m in re.finditer(r"((?:#\[[^\]]*\]\s*)*)pub\s+(struct|union)\s+(\w+)\s*\{", text):
            close = matching_brace(text, m.end() - 1)
            if m.group(3) in self.structs:
                continue
            fields = []
            for item in split_top(text[m.end():close]):
                item = re.sub(r"#\[[^\]]*\]", "", item).strip()
                f = re.match(r"(?:pub(?:\([^)]*\))?\s+)?(\w+)\s*:\s*(.+)$", item, re.S)
                if f:
                    fields.append((f.group(1), f.group(2).strip()))
            align = re.search(r"repr\(align\((\d+)\)\)", m.group(1))
            self.structs[m.group(3)] = (m.group(2) == "union", int(align.group(1)) if align else 1,
                                        fields)
        # C enumerations: #[repr(u32)] pub enum name { A = 0, B, ... }.
        for m in re.finditer(r"(?:#\[repr\((\w+)\)\]\s*)?pub\s+enum\s+(\w+)\s*\{([^}]*)\}", text):
            self.types.setdefault(m.group(2), m.group(1) or "i32")
            following = 0
            for item in m.group(3).split(","):
                name, _, value = item.partition("=")
                if name.strip():
                    following = int(value.strip().replace("_", ""), 0) if value.strip() else following
                    self.consts.setdefault(name.strip(), str(following))
                    following += 1
        for block in re.finditer(r"extern\s*(?:\"C\"\s*)?\{", text):
            close = matching_brace(text, block.end() - 1)
            body = text[block.end():close]
            for f in re.finditer(r"\bpub\s+fn\s+(\w+)\s*\((.*?)\)\s*(?:->\s*([^;]+?))?\s*;", body,
                                 re.S):
                args = [a.split(":", 1)[1].strip() for a in split_top(f.group(2)) if ":" in a]
                self.functions.setdefault(f.group(1), (f.group(3) or "()", args))

    def value(self, name, seen=()):
        expr = self.consts[name]
        expr = re.sub(r"\bas\s+(::)?[\w:]+", "", expr)
        expr = expr.replace("::", "")
        expr = re.sub(r"\b(i|u)(8|16|32|64|size)::max_value\(\)|\b(i|u)(8|16|32|64|size)::MAX\b",
                      lambda m: str(rust_max(m.group(0))), expr)
        expr = re.sub(r"mem::size_of::<(\w+)>\(\)",
                      lambda m: str(self.layout(m.group(1)).size), expr)
        expr = re.sub(r"\b(0x[0-9a-fA-F_]+|[0-9][0-9_]*)(?:[iu](?:8|16|32|64|size))?\b",
                      lambda m: m.group(1).replace("_", ""), expr)
        expr = re.sub(r"!(?!=)", "~", expr)
        env = {}
        for word in set(re.findall(r"\b[A-Za-z_]\w*\b", expr)):
            if word in self.consts and word not in seen:
                env[word] = self.value(word, seen + (name,))
        return int(eval(expr, {"__builtins__": {}}, env))  # a constant expression of the crate

    def kind(self, rtype):
        rtype = rtype.replace("::", "").strip()
        if rtype in ("()", ""):
            return "void"
        if rtype.startswith(("*", "&", "Option<")):
            return "ptr"
        if rtype in self.PRIMITIVES:
            return self.PRIMITIVES[rtype]
        if rtype in self.types:
            return self.kind(self.types[rtype])
        return "struct%d" % self.layout(rtype).size

    def layout(self, rtype):
        rtype = rtype.replace("::", "").strip()
        if rtype.startswith(("*", "&", "Option<")):
            return POINTER
        arr = re.match(r"\[(.*);(.*)\]$", rtype, re.S)
        if arr:
            elem = self.layout(arr.group(1))
            count = self.eval_len(arr.group(2))
            return Layout(elem.size * count, elem.align)
        if rtype in self.PRIMITIVES:
            return scalar(self.PRIMITIVES[rtype])
        if rtype in self.types:
            return self.layout(self.types[rtype])
        if rtype in self.layouts:
            return self.layouts[rtype]
        if rtype not in self.structs:
            raise KeyError(rtype)
        union, align, fields = self.structs[rtype]
        result = lay_out([(n, self.layout(t)) for n, t in fields], union, align)
        self.layouts[rtype] = result
        return result

    def eval_len(self, expr):
        name = "__len"
        self.consts[name] = expr
        try:
            return self.value(name)
        finally:
            del self.consts[name]


def rust_max(text):
    m = re.match(r"(i|u)(8|16|32|64|size)", text)
    bits = 64 if m.group(2) == "size" else int(m.group(2))
    return (1 << bits) - 1 if m.group(1) == "u" else (1 << (bits - 1)) - 1


# ---------------------------------------------------------------------------------------------
# Go's golang.org/x/sys/unix.

class Go:
    PRIMITIVES = {"int8": "i1", "uint8": "u1", "byte": "u1", "int16": "i2", "uint16": "u2",
                  "int32": "i4", "uint32": "u4", "int64": "i8", "uint64": "u8", "int": "i8",
                  "uint": "u8", "uintptr": "u8", "float32": "f4", "float64": "f8"}

    def __init__(self, unix):
        self.consts, self.types, self.structs, self.layouts = {}, {}, {}, {}
        for name in ("zerrors_freebsd_amd64.go", "ztypes_freebsd_amd64.go"):
            with open(os.path.join(unix, name), encoding="utf-8") as f:
                self.read(re.sub(r"//[^\n]*|/\*.*?\*/", "", f.read(), flags=re.S))

    def read(self, text):
        for block in re.findall(r"\bconst\s*\((.*?)\n\)", text, re.S):
            for m in re.finditer(r"^\s*(\w+)\s*=\s*(.+?)\s*$", block, re.M):
                value = re.sub(r"^\w+(?:\.\w+)?\((.*)\)$", r"\1", m.group(2))
                if re.fullmatch(r"-?(0x[0-9a-fA-F]+|[0-9]+)", value):
                    self.consts.setdefault(m.group(1), int(value, 0))
        for m in re.finditer(r"\btype\s+(\w+)\s+struct\s*\{", text):
            close = matching_brace(text, m.end() - 1)
            fields = []
            for line in text[m.end():close].splitlines():
                f = re.match(r"\s*(\w+)\s+(\S+)", line)
                if f:
                    fields.append((f.group(1), f.group(2)))
            self.structs[m.group(1)] = fields
        for block in re.findall(r"\btype\s*\((.*?)\n\)", text, re.S):
            for m in re.finditer(r"^\s*(\w+)\s+(\w+)\s*$", block, re.M):
                self.types[m.group(1)] = m.group(2)
        for m in re.finditer(r"^type\s+(\w+)\s+(\w+)\s*$", text, re.M):
            self.types[m.group(1)] = m.group(2)

    def layout(self, gtype):
        if gtype.startswith("*"):
            return POINTER
        arr = re.match(r"\[(\d+)\](.+)$", gtype)
        if arr:
            elem = self.layout(arr.group(2))
            return Layout(elem.size * int(arr.group(1)), elem.align)
        if gtype in self.PRIMITIVES:
            return scalar(self.PRIMITIVES[gtype])
        if gtype in self.types:
            return self.layout(self.types[gtype])
        if gtype not in self.layouts:
            if gtype not in self.structs:
                raise KeyError(gtype)
            self.layouts[gtype] = lay_out([(n, self.layout(t)) for n, t in self.structs[gtype]])
        return self.layouts[gtype]


# Our structure -> Go's name for it (cgo -godefs renames them; if_data is Go's ifData: its
# IfData is FreeBSD 10's layout).
GO_STRUCTS = {"statfs": "Statfs_t", "fsid_t": "Fsid", "sockaddr": "RawSockaddr",
              "sockaddr_dl": "RawSockaddrDatalink", "if_data": "ifData",
              "clockinfo": "Clockinfo", "rusage": "Rusage", "rlimit": "Rlimit",
              "timeval": "Timeval", "__sigset": "Sigset_t"}
# Our constant -> Go's name, where cgo -godefs renamed it.
GO_CONSTS = {"STATFS_VERSION": "_statfsVersion"}
# Our structure -> Rust's name, where they differ.
RUST_STRUCTS = {"__sigset": "sigset_t", "__stack_t": "stack_t", "kinfo_priority": "priority"}


def go_field(name):
    m = re.match(r"[a-z]{1,4}_(.+)$", name)
    base = m.group(1) if m else name
    return base[:1].upper() + base[1:]


# Declarations that no transcription holds, or holds wrongly, each with the reason. A source
# that agrees after all is reported, so the entry can go.
NOT_HELD = {
    "CPU_MAXSIZE": "sys/_cpuset.h; the size of cpuset_t and CPU_SETSIZE follow from it",
    "DEVSTAT_VERSION": "sys/devicestat.h; the layout it names is held",
    "FSHIFT": "sys/param.h; the fixed-point scale of struct loadavg, kern.fscale on a host",
    "FSCALE": "sys/param.h; 1 << FSHIFT",
    "PAGE_SIZE": "machine/param.h, amd64; the backend asks getpagesize(3)",
    "P_PPID": "sys/wait.h; the enumeration's second, between the held P_PID and P_PGID",
    "P_SID": "sys/wait.h; the enumeration's order between the held P_PGID and P_ALL",
    "P_CID": "sys/wait.h; the enumeration's order between the held P_PGID and P_ALL",
    "P_UID": "sys/wait.h; the enumeration's order between the held P_PGID and P_ALL",
    "P_GID": "sys/wait.h; the enumeration's order between the held P_PGID and P_ALL",
    "P_LWPID": "sys/wait.h; the one after the held P_ALL",
    "IFT_OTHER": "net/if_types.h; IANA's ifType numbers (RFC 1573), the same everywhere",
    "IFT_ETHER": "net/if_types.h; IANA's ifType numbers (RFC 1573), the same everywhere",
    "IFT_LOOP": "net/if_types.h; IANA's ifType numbers (RFC 1573), the same everywhere",
    "IFT_GIF": "net/if_types.h; IANA's ifType numbers (RFC 1573), the same everywhere",
    "IFT_PFLOG": "net/if_types.h; IANA's ifType numbers (RFC 1573), the same everywhere",
    "IFT_PFSYNC": "net/if_types.h; IANA's ifType numbers (RFC 1573), the same everywhere",
    "struct loadavg": "sys/resource.h; vm.loadavg's record, also held by the backend's "
                      "static_asserts against the layouts the collectors decode",
}
# Where a transcription is known to be wrong for FreeBSD 14 (with the reason), that source is
# not held against the name; the other still is.
SOURCE_WRONG = {
    ("rust", "CPU_SETSIZE"): "libc 0.2.139 keeps FreeBSD 13's 256; FreeBSD 14 raised "
                             "CPU_MAXSIZE to 1024 (later libc releases give 16 longs)",
    ("rust", "struct cpuset_t"): "libc 0.2.139 keeps FreeBSD 13's 256 bits; FreeBSD 14's "
                                 "cpuset_t is 1024 bits (128 bytes)",
}


def same_value(a, b):
    if a == b:
        return True
    for bits in (32, 64):
        mask = (1 << bits) - 1
        if -(1 << (bits - 1)) <= a <= mask and -(1 << (bits - 1)) <= b <= mask:
            if a & mask == b & mask:
                return True
    return False


class Report:
    def __init__(self):
        self.failures, self.notes, self.held = [], [], {}

    def fail(self, text):
        self.failures.append(text)

    def hold(self, item, source):
        self.held.setdefault(item, set()).add(source)


def compare_struct(report, source, key, ours_size, ours_fields, theirs, rename):
    if theirs.size != ours_size:
        report.fail("struct %s: %d bytes here, %d in %s" % (key, ours_size, theirs.size, source))
    by_name = {n: (o, s) for n, o, s in theirs.fields}
    by_place = {(o, s) for _, o, s in theirs.fields}
    for name, off, size in ours_fields:
        other = by_name.get(rename(name))
        if other is not None:
            if other != (off, size):
                report.fail("struct %s.%s: offset %d size %d here, offset %d size %d in %s"
                            % (key, name, off, size, other[0], other[1], source))
        elif (off, size) not in by_place:
            report.fail("struct %s.%s (offset %d size %d): no field of %s is there"
                        % (key, name, off, size, source))


def compare(ours, rust, go):
    report = Report()
    for name, value in sorted(ours.consts.items()):
        for source, table in (("rust", rust), ("go", go)):
            if table is None:
                continue
            if source == "rust":
                if name not in table.consts:
                    continue
                try:
                    theirs = table.value(name)
                except Exception as e:  # an expression this reader cannot evaluate
                    report.notes.append("rust %s: %s not evaluated (%s)"
                                        % (name, table.consts[name], e))
                    continue
            else:
                if GO_CONSTS.get(name, name) not in table.consts:
                    continue
                theirs = table.consts[GO_CONSTS.get(name, name)]
            wrong = SOURCE_WRONG.get((source, name))
            if same_value(value, theirs):
                report.hold(name, source)
                if wrong:
                    report.notes.append("%s agrees on %s now: its SOURCE_WRONG entry can go"
                                        % (source, name))
            elif wrong:
                report.notes.append("%s %s = %d, here %d: %s" % (source, name, theirs, value,
                                                                wrong))
            else:
                report.fail("%s: %d here, %d in %s" % (name, value, theirs, source))
    for key, (size, _) in sorted(ours.structs.items()):
        item = "struct " + key
        for source, table, names in (("rust", rust, RUST_STRUCTS), ("go", go, GO_STRUCTS)):
            if table is None:
                continue
            theirs_name = names.get(key, key if source == "rust" else None)
            if theirs_name is None or theirs_name not in table.structs:
                continue
            theirs = table.layout(theirs_name)
            rename = (lambda n: n) if source == "rust" else go_field
            wrong = SOURCE_WRONG.get((source, item))
            before = len(report.failures)
            compare_struct(report, source, key, size, ours.fields[key], theirs, rename)
            if wrong and len(report.failures) > before:
                report.notes.extend("%s (%s)" % (f, wrong) for f in report.failures[before:])
                del report.failures[before:]
            elif len(report.failures) == before:
                report.hold(item, source)
    if rust is not None:
        for name, kind in sorted(ours.types.items()):
            if name in rust.types:
                theirs = rust.kind(name)
                if theirs != kind:
                    report.fail("type %s: %s here, %s in rust" % (name, kind, theirs))
                else:
                    report.hold("type " + name, "rust")
        for name, sig in sorted(ours.functions.items()):
            if name not in rust.functions:
                report.notes.append("%s: no prototype in rust to hold it against" % name)
                continue
            ret, args = rust.functions[name]
            try:
                theirs = [rust.kind(ret)] + [rust.kind(a) for a in args]
            except KeyError as e:
                report.notes.append("%s: rust type %s unknown" % (name, e))
                continue
            if theirs != sig:
                report.fail("%s(): (%s) here, (%s) in rust" % (name, " ".join(sig),
                                                             " ".join(theirs)))
            else:
                report.hold("fn " + name, "rust")
    items = list(ours.consts) + ["struct " + k for k in ours.structs]
    for item in sorted(items):
        wrong = any(k[1] == item for k in SOURCE_WRONG)
        failed = any(f.startswith((item + ":", item + ".", item + "()")) or
                     (item.startswith("struct ") and f.startswith(item))
                     for f in report.failures)
        if item not in report.held and item not in NOT_HELD and not wrong and not failed:
            report.fail("%s: neither transcription holds it; take it from one that does, or "
                        "list it in NOT_HELD with the reason" % item)
        elif item in report.held and item in NOT_HELD:
            report.notes.append("%s is held by %s now: its NOT_HELD entry can go"
                                % (item, ", ".join(sorted(report.held[item]))))
    return report


def find_sources(args):
    rust = args.rust
    if rust is None:
        crates = sorted(glob.glob("/usr/share/cargo/registry/libc-0.2.*"),
                        key=lambda p: [int(x) for x in re.findall(r"\d+", os.path.basename(p))])
        rust = crates[-1] if crates else None
    go = args.go or "/usr/share/gocode/src/golang.org/x/sys/unix"
    missing = []
    if not rust or not os.path.isfile(os.path.join(rust, "src/unix/bsd/freebsdlike/freebsd/"
                                                         "freebsd14/mod.rs")):
        missing.append("the Rust libc crate's FreeBSD 14 module (Debian: librust-libc-dev)")
        rust = None
    if not os.path.isfile(os.path.join(go, "ztypes_freebsd_amd64.go")):
        missing.append("Go's golang.org/x/sys/unix (Debian: golang-golang-x-sys-dev)")
        go = None
    return rust, go, missing


def cmd_sources(args):
    rust_dir, go_dir, missing = find_sources(args)
    if missing:
        for m in missing:
            print("missing: %s; scripts/setup.sh installs it" % m)
        if os.environ.get("CI") == "true":
            return 1
        print("SKIPPED: the FreeBSD declarations are held against no transcription here")
        return SKIP
    output = subprocess.run([args.probe], check=True, capture_output=True, text=True).stdout
    ours = Ours(output)
    headers = read_headers(args.include)
    declared = set(integer_macros(headers)) | {e for h in headers for e in h.enumerators}
    if set(ours.consts) != declared:
        print("the probe is older than the headers: rebuild")
        return 1
    report = compare(ours, Rust(rust_dir), Go(go_dir))
    print("rust: %s\ngo: %s" % (rust_dir, go_dir))
    for note in report.notes:
        print("note: " + note)
    both = sum(1 for s in report.held.values() if len(s) == 2)
    for source in ("rust", "go"):
        only = sorted(i for i, s in report.held.items() if s == {source})
        print("held by %s alone (%d): %s" % (source, len(only), ", ".join(only)))
    print("held: %d declarations, %d by both transcriptions; %d listed as held by neither"
          % (len(report.held), both, len(NOT_HELD)))
    for f in report.failures:
        print("MISMATCH: " + f)
    print("%d mismatches" % len(report.failures))
    return 1 if report.failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("paths")
    p.add_argument("--root", required=True)
    p.add_argument("--checked", required=True)
    p = sub.add_parser("probe-source")
    p.add_argument("--include", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("sources")
    p.add_argument("--probe", required=True)
    p.add_argument("--include", required=True)
    p.add_argument("--rust")
    p.add_argument("--go")
    args = parser.parse_args()
    return {"paths": cmd_paths, "probe-source": cmd_probe_source, "sources": cmd_sources}[
        args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
