#!/usr/bin/env python3
"""clang-tidy over the tracked C++ units of a build tree, each unit run only
when it may have changed since it last passed.

    clang_tidy_cached.py BUILD_DIR [--jobs N] [--cache DIR]
    clang_tidy_cached.py --self-test

A unit's key is the SHA-256 of clang-tidy's version, .clang-tidy, the checks
given on the command line, the unit's compile command and the unit
preprocessed by its own compiler with comments kept (-E -C: a NOLINT, an
edited header or a changed define all change it). The tree's own path is cut
out of the command and of the line markers, so that every clone of the same
sources shares the keys. A unit that passes leaves an empty file named by its
key in the cache; one that fails leaves nothing and runs again next time.
The cache defaults to /var/cache/dravik-clang-tidy (or
~/.cache/dravik-clang-tidy where that cannot be written).

GoogleTest files (tests/**/*_test.cpp) are checked without the path-sensitive
analyzer (clang-analyzer-*); see scripts/lint.sh.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

TEST_FILE = re.compile(r"^tests/.*_test\.cpp$")
TEST_CHECKS = ["--checks=-clang-analyzer-*"]


def tracked_units(root):
    out = subprocess.run(["git", "ls-files", "*.cpp"], cwd=root, capture_output=True, text=True,
                         check=True).stdout
    return set(out.split())


def compile_args(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def preprocess_args(args):
    """The compile command turned into one that preprocesses to stdout:
    without a compiler launcher, the output and dependency-file options."""
    if args and os.path.basename(args[0]) == "ccache":
        args = args[1:]
    result = [args[0]]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD") or arg.startswith("-o"):
            continue
        result.append(arg)
    return result + ["-E", "-C"]


def unit_key(root, entry, path, common, checks):
    args = compile_args(entry)
    pre = subprocess.run(preprocess_args(args), cwd=entry["directory"], capture_output=True,
                         check=False)
    if pre.returncode != 0:
        return None  # let clang-tidy report what is wrong
    h = hashlib.sha256(common)
    for part in [path, " ".join(checks), " ".join(args[1:])]:
        h.update(part.replace(root, "").encode() + b"\0")
    h.update(pre.stdout.replace(root.encode(), b""))
    return h.hexdigest()


def tidy_one(root, build, entry, path, cache, common):
    checks = TEST_CHECKS if TEST_FILE.match(path) else []
    key = unit_key(root, entry, path, common, checks)
    stamp = os.path.join(cache, key) if key else None
    if stamp and os.path.exists(stamp):
        return path, True, True, ""
    run = subprocess.run(["clang-tidy", "--quiet", "-p", build] + checks + [path], cwd=root,
                         capture_output=True, text=True, check=False)
    output = "\n".join(line for line in (run.stdout + run.stderr).splitlines()
                       if not re.match(r"^\d+ warnings? (generated\.|treated as errors)$", line))
    if run.returncode == 0 and stamp:
        with open(stamp, "w", encoding="utf-8"):
            pass
    return path, run.returncode == 0, False, output


def default_cache():
    for base in ("/var/cache", os.environ.get("XDG_CACHE_HOME") or
                 os.path.join(os.path.expanduser("~"), ".cache")):
        path = os.path.join(base, "dravik-clang-tidy")
        try:
            os.makedirs(path, exist_ok=True)
        except OSError:
            continue
        if os.access(path, os.W_OK):
            return path
    raise SystemExit("no writable directory for the clang-tidy cache")


def common_key(root):
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, check=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        config = f.read()
    return version + b"\0" + config + b"\0"


def run(root, build, jobs, cache):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    tracked = tracked_units(root)
    units = {}
    for entry in entries:
        path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
        if path in tracked:
            units.setdefault(path, entry)
    if not units:
        print("no sources in %s/compile_commands.json" % build, file=sys.stderr)
        return 1
    common = common_key(root)
    failed = []
    cached = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(tidy_one, root, build, entry, path, cache, common)
                   for path, entry in sorted(units.items())]
        for future in concurrent.futures.as_completed(futures):
            path, ok, hit, output = future.result()
            cached += hit
            if output.strip():
                print(output)
            if not ok:
                failed.append(path)
    if failed:
        print("clang-tidy found problems in: " + " ".join(sorted(failed)), file=sys.stderr)
        return 1
    print("lint ok: %d sources (%d unchanged since they last passed)" % (len(units), cached))
    return 0


def self_test():
    """The key follows the unit's text, its comments and its headers, and
    not the tree's path."""
    common = b"clang-tidy 14\0config\0"
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        def key(root, text, header="int h;\n"):
            with open(os.path.join(root, "u.cpp"), "w", encoding="utf-8") as f:
                f.write('#include "h.h"\n' + text)
            with open(os.path.join(root, "h.h"), "w", encoding="utf-8") as f:
                f.write(header)
            entry = {"directory": root, "file": os.path.join(root, "u.cpp"),
                     "arguments": ["c++", "-I" + root, "-o", "u.o", "-c",
                                   os.path.join(root, "u.cpp")]}
            return unit_key(root, entry, "u.cpp", common, [])
        base = key(a, "int f() { return 1; }\n")
        cases = [
            ("the same text in another tree", key(b, "int f() { return 1; }\n"), True),
            ("a changed body", key(b, "int f() { return 2; }\n"), False),
            ("a NOLINT comment", key(b, "int f() { return 1; }  // NOLINT\n"), False),
            ("a changed header", key(b, "int f() { return 1; }\n", "long h;\n"), False),
        ]
        bad = [name for name, k, same in cases if (k == base) != same or k is None]
        if bad:
            print("key self-test failed: " + ", ".join(bad), file=sys.stderr)
            return 1
    print("key self-test ok: %d cases" % len(cases))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--cache")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True,
                          check=True).stdout.strip()
    cache = args.cache or os.environ.get("DRAVIK_TIDY_CACHE_DIR") or default_cache()
    os.makedirs(cache, exist_ok=True)
    return run(root, os.path.abspath(args.build), args.jobs, cache)


if __name__ == "__main__":
    sys.exit(main())
