#!/usr/bin/env python3
"""Fails when the integrator's guide lacks a log message of the module.

  check_log_messages.py DOC SOURCE_ROOT DIR...      check DOC against DIR/*.{h,cpp}
  check_log_messages.py --extract FILE...           print what is found, one a line
  check_log_messages.py --self-test DIR             DIR/*.cpp must give DIR/expected.txt

A message is the format literal of a DRAVIK_LOG(level, fmt, ...) or
g_log(domain, level, fmt, ...) call (adjacent literals joined), or, where the
format is not a literal, any literal of the sources that has the shape of a
message format ("%s: ...", "%s:%s: ...", "%s%s: ..."), which is how the
exception texts are kept in their table. Calls inside macro bodies count;
comments do not.

DOC must hold every message, in backticks, in a table row; where the call
names its level as a G_LOG_LEVEL_* constant, that row must also name the
level (CRITICAL, WARNING, DEBUG, ...).
"""
import os
import re
import sys

CALL = re.compile(r"\b(DRAVIK_LOG|g_log)\s*\(")
FORMAT_SHAPE = re.compile(r"^%s(%s)?:")
LEVEL = re.compile(r"^G_LOG_LEVEL_([A-Z]+)$")
ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def strip_comments(text):
    """Blanks out comments, keeping string and character literals intact."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def literal_value(body):
    value, i = [], 0
    while i < len(body):
        if body[i] == "\\" and i + 1 < len(body):
            value.append(ESCAPES.get(body[i + 1], body[i + 1]))
            i += 2
        else:
            value.append(body[i])
            i += 1
    return "".join(value)


def split_args(text, start):
    """Arguments of the call whose '(' is just before start, as source text."""
    args, depth, i, current = [], 0, start, []
    while i < len(text):
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            current.append(text[i:j + 1])
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                args.append("".join(current).strip())
                return args
            depth -= 1
        elif c == "," and depth == 0:
            args.append("".join(current).strip())
            current = []
            i += 1
            continue
        current.append(c)
        i += 1
    return args


STRINGS = re.compile(r'"((?:[^"\\]|\\.)*)"')
JOINED = re.compile(r'"(?:[^"\\]|\\.)*"(?:\s*"(?:[^"\\]|\\.)*")*')


def only_literals(arg):
    """The joined value when arg is nothing but string literals, else None."""
    if not arg or STRINGS.sub("", arg).strip():
        return None
    return "".join(literal_value(m.group(1)) for m in STRINGS.finditer(arg))


def extract(paths):
    """(level or None, message) pairs, in source order, without repeats."""
    found, texts, indirect = [], [], False
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = strip_comments(f.read())
        texts.append(text)
        for m in CALL.finditer(text):
            args = split_args(text, m.end())
            fmt_index, level_index = (1, 0) if m.group(1) == "DRAVIK_LOG" else (2, 1)
            if len(args) <= fmt_index:
                continue
            if "..." in args or "__VA_ARGS__" in args:
                continue  # the macro's own definition, passing its arguments on
            message = only_literals(args[fmt_index])
            if message is None:
                indirect = True
                continue
            level = LEVEL.match(args[level_index])
            found.append((level.group(1) if level else None, message))
    if indirect:
        # A format passed by name lives in a table, possibly in another file.
        for text in texts:
            for m in JOINED.finditer(text):
                value = only_literals(m.group(0))
                if FORMAT_SHAPE.match(value):
                    found.append((None, value))
    with_level = {message for level, message in found if level}
    unique = []
    for level, message in found:
        if (level or message not in with_level) and (level, message) not in unique:
            unique.append((level, message))
    return unique


def rows_with(doc_lines, message):
    needle = f"`{message}`"
    return [line for line in doc_lines if line.lstrip().startswith("|") and needle in line]


def sources(root, dirs):
    paths = []
    for d in dirs:
        folder = os.path.join(root, d)
        if not os.path.isdir(folder):
            continue
        for dirpath, _, names in os.walk(folder):
            paths += [os.path.join(dirpath, n) for n in sorted(names)
                      if n.endswith((".cpp", ".h", ".c", ".hpp"))]
    return sorted(paths)


def main(argv):
    if len(argv) >= 2 and argv[1] == "--extract":
        for level, message in extract(argv[2:]):
            print(f"{level or '?'}\t{message}")
        return 0
    if len(argv) == 3 and argv[1] == "--self-test":
        folder = argv[2]
        paths = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".cpp"))
        have = [f"{level or '?'}\t{message}" for level, message in extract(paths)]
        with open(os.path.join(folder, "expected.txt"), encoding="utf-8") as f:
            want = f.read().splitlines()
        if have != want:
            print("extracted:", *have, "expected:", *want, sep="\n", file=sys.stderr)
            return 1
        print(f"extractor ok on {len(paths)} fixture files ({len(have)} messages)")
        return 0
    if len(argv) < 4:
        raise SystemExit(__doc__)
    doc, root, dirs = argv[1], argv[2], argv[3:]
    with open(doc, encoding="utf-8") as f:
        doc_lines = f.read().splitlines()
    paths = sources(root, dirs)
    messages = extract(paths)
    if not messages:
        print(f"no log message found under {root} in {dirs}", file=sys.stderr)
        return 1
    errors = []
    for level, message in messages:
        rows = rows_with(doc_lines, message)
        if not rows:
            errors.append(f"missing message `{message}`")
        elif level and not any(re.search(rf"\b{level}\b", row) for row in rows):
            errors.append(f"message `{message}` is logged at {level}; no row of it says so")
    for e in errors:
        print(f"{doc}: {e}", file=sys.stderr)
    if errors:
        return 1
    print(f"{len(messages)} messages from {len(paths)} files, all documented")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
