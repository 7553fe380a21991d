#!/usr/bin/env python3
"""Keeps a manual page in step with its program's --help.

  check_man_options.py PAGE PROGRAM [--subcommands]
  check_man_options.py --self-test

Checks, with the help texts the program prints (in the C locale):
- every long option of PROGRAM --help (and, with --subcommands, of every
  PROGRAM SUBCOMMAND --help) appears in the page, as \\-\\-name or
  \\fB\\-\\-name\\fR;
- every long option the page names under OPTIONS or COMMANDS exists;
- with --subcommands: every subcommand (and its alias) has a subsection of
  its own (.SS) under COMMANDS, and the subcommand's own options (those of
  GLib's main group that not every subcommand has) appear in it;
- the fault kinds and control commands --help lists appear in the sections
  FAULT RULES and CONTROL CHANNEL, when --help lists them;
- the version in .TH is the one --version prints.
"""
import os
import re
import subprocess
import sys

OPTION_LINE = re.compile(r"^\s+(?:-\w, )?--([a-z0-9][a-z0-9-]*)")
LONG_OPTION = r"(?<![\w-])--{}(?![\w-])"
ANY_LONG_OPTION = re.compile(r"(?<![\w-])--([a-z0-9][a-z0-9-]*)")
# The heading of a command's own options: dravik's "Command:" group, or
# GLib's heading of the main option group (with other groups, or alone).
MAIN_GROUPS = ("Command:", "Application Options:", "Options:")


# ---- the page -----------------------------------------------------------------

def roff_text(line):
    """A roff line as the reader sees its words: escapes resolved, fonts
    dropped, quotes of macro arguments removed."""
    line = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", line)
    for escape, text in ((r"\-", "-"), (r"\(aq", "'"), (r"\(lq", '"'), (r"\(rq", '"'),
                         (r"\(en", "-"), (r"\ ", " "), (r"\%", ""), (r"\&", ""), (r"\e", "\\")):
        line = line.replace(escape, text)
    if line.startswith("."):
        line = line.replace('""', "\x00").replace('"', "").replace("\x00", '"')
    return line


def parse_page(text):
    """-> (version in .TH or None, sections): sections is a list of
    (level, title, body) with level "SH" or "SS", in order."""
    version = None
    sections = [("SH", "", [])]
    for raw in text.splitlines():
        if raw.startswith('.\\"'):
            continue
        line = roff_text(raw)
        match = re.match(r"^\.(SH|SS)\s+(.*)$", line)
        if match:
            sections.append((match.group(1), match.group(2).strip(), []))
            continue
        if raw.startswith(".TH"):
            found = re.search(r"\b(\d+\.\d+(?:\.\d+)*)\b", line)
            version = found.group(1) if found else None
        sections[-1][2].append(line)
    return version, [(level, title, "\n".join(body)) for level, title, body in sections]


def section_text(sections, title):
    """The body of a .SH section with its subsections."""
    out, inside = [], False
    for level, name, body in sections:
        if level == "SH":
            inside = name == title
        if inside:
            out.append(name + "\n" + body)
    return "\n".join(out)


def subsections(sections, title):
    """name -> body of every .SS under the .SH `title`; a heading such as
    "read-holding, x03" files its body under both names."""
    found, inside = {}, False
    for level, name, body in sections:
        if level == "SH":
            inside = name == title
        elif inside:
            for word in re.split(r"[,\s]+", name):
                if word:
                    found[word] = body
    return found


def mentions(text, option):
    return re.search(LONG_OPTION.format(re.escape(option)), text) is not None


# ---- the help texts -----------------------------------------------------------

def help_groups(text):
    """heading -> long options listed under it; options before any heading
    go under ""."""
    groups, heading = {}, ""
    for line in text.splitlines():
        if line and not line[0].isspace() and line.rstrip().endswith(":"):
            heading = line.strip()
            continue
        match = OPTION_LINE.match(line)
        if match:
            groups.setdefault(heading, []).append(match.group(1))
    return groups


def long_options(text):
    return [option for options in help_groups(text).values() for option in options]


def subcommand_list(text):
    """(name, alias or None) of every line of the "Commands:" block: name,
    alias and summary are separated by runs of blanks."""
    commands, inside = [], False
    for line in text.splitlines():
        if line.strip() == "Commands:":
            inside = True
            continue
        if inside:
            if not line.strip():
                break
            cells = re.split(r"\s{2,}", line.strip())
            commands.append((cells[0], cells[1] if len(cells) > 2 else None))
    return commands


def block_after(text, starts):
    """The lines after the first line that starts with `starts`, up to a
    blank line."""
    lines = text.splitlines()
    for index, line in enumerate(lines):
        if line.startswith(starts):
            block = []
            for follow in lines[index + 1:]:
                if not follow.strip():
                    break
                block.append(follow)
            return block
    return []


def fault_kinds(text):
    """The kinds of the fault table of --help: the cells in the kind
    columns (every other cell, from the first) until the options line."""
    kinds = []
    for line in block_after(text, "Fault rules"):
        if re.match(r"^\s+fn=", line) or line.strip().startswith("count="):
            break
        cells = re.split(r"\s{2,}", line.strip())
        kinds += [re.split(r"[:\[]", cell)[0] for cell in cells[0::2]]
    return kinds


def control_commands(text):
    """The first word of every "|"-separated command of the indented lines
    of the control block."""
    block = " ".join(line for line in block_after(text, "With --control") if line[:1].isspace())
    return [piece.split()[0] for piece in block.split("|") if piece.split()]


# ---- the checks ---------------------------------------------------------------

def check(page_text, main_help, version_text, sub_helps=None):
    """Problems found; sub_helps maps each subcommand to its --help (None:
    a program without subcommands)."""
    problems = []
    version, sections = parse_page(page_text)
    whole = "\n".join(title + "\n" + body for _, title, body in sections)

    helps = {"--help": main_help}
    helps.update({f"{name} --help": text for name, text in (sub_helps or {}).items()})
    known = set()
    for where, text in helps.items():
        options = long_options(text)
        if where != "--help" or sub_helps is None:
            if not options:
                problems.append(f"{where}: no options found in the help text")
        known.update(options)
        for option in options:
            if not mentions(whole, option):
                problems.append(f"--{option} ({where}) is not in the page")

    documented = section_text(sections, "OPTIONS") + section_text(sections, "COMMANDS")
    for option in sorted(set(ANY_LONG_OPTION.findall(documented)) - known):
        problems.append(f"the page names --{option}, which no help text lists")

    if sub_helps is not None:
        problems += check_subcommands(sections, main_help, sub_helps)

    kinds = fault_kinds(main_help)
    if kinds:
        rules = section_text(sections, "FAULT RULES")
        problems += [f"fault kind {kind} is not under FAULT RULES" for kind in kinds
                     if not re.search(rf"(?<![\w-]){re.escape(kind)}(?![\w-])", rules)]
    commands = control_commands(main_help)
    if commands:
        control = section_text(sections, "CONTROL CHANNEL")
        problems += [f"control command {c} is not under CONTROL CHANNEL" for c in commands
                     if not re.search(rf"^\.\w+ {re.escape(c)}\b", control, re.M)]

    want = re.search(r"\b(\d+\.\d+(?:\.\d+)*)\b", version_text)
    if not want:
        problems.append(f"--version printed no version: {version_text!r}")
    elif version != want.group(1):
        problems.append(f".TH names version {version}, the program {want.group(1)}")
    return problems


def check_subcommands(sections, main_help, sub_helps):
    problems = []
    commands = subcommand_list(main_help)
    if not commands:
        return ["--help lists no subcommands"]
    own_sections = subsections(sections, "COMMANDS")
    mains = {}
    for name, _ in commands:
        groups = help_groups(sub_helps[name])
        main = [o for heading in MAIN_GROUPS for o in groups.get(heading, [])]
        if not main:
            problems.append(f"{name} --help: no main option group found")
        mains[name] = main
    shared = set.intersection(*(set(options) for options in mains.values()))
    for name, alias in commands:
        body = own_sections.get(name)
        if body is None:
            problems.append(f"subcommand {name} has no subsection under COMMANDS")
            continue
        if alias is not None and own_sections.get(alias) is not body:
            problems.append(f"the subsection of {name} does not name its alias {alias}")
        for option in mains[name]:
            if option not in shared and not mentions(body, option):
                problems.append(f"--{option} of {name} is not in the subsection of {name}")
    return problems


# ---- running it ---------------------------------------------------------------

def run(program, *args):
    env = dict(os.environ, LC_ALL="C", LANG="C")
    result = subprocess.run([program, *args], capture_output=True, text=True, timeout=30,
                            env=env)
    if result.returncode != 0:
        raise SystemExit(f"{program} {' '.join(args)}: exit {result.returncode}\n{result.stderr}")
    return result.stdout


SELF_TEST_HELP = """Usage: tool COMMAND [OPTION...]

Commands:
  read             r1        Read things.
  write                      Write things.
"""
SELF_TEST_SUB = {
    "read": "Usage:\n  tool read [OPTION...]\n\nChannel:\n  --tcp=HOST:PORT    Device\n\n"
            "Application Options:\n  -s, --start=N      Start\n  -h, --help         Help\n",
    "write": "Usage:\n  tool write [OPTION...]\n\nChannel:\n  --tcp=HOST:PORT    Device\n\n"
             "Application Options:\n  --no-setup         Raw\n  -q, --quantity=N   Count\n"
             "  -h, --help         Help\n",
}
SELF_TEST_PAGE = r""".TH TOOL 1 2025-01-01 "tool 2.1.0"
.SH COMMANDS
.SS "read, r1"
.BR \-s ", " \-\-start =\fIN\fR
.SS write
\fB\-\-no\-setup\fR
.SH OPTIONS
.B \-\-tcp
and \-\-help, \-\-gone
.SH "SEE ALSO"
\-\-quantity
"""
SELF_TEST_SIM_HELP = """Usage:
  sim [OPTION?]

Application Options:
  -f, --fault=RULE     Fault
  -h, --help           Help

Fault rules (--fault, repeatable): KIND[:VALUE][,fn=F]
  exception:CODE  answer exception CODE      busy         answer exception 6
  split[:MS]      one byte per write
  fn=F: only function F

With --control, standard input takes one command a line:
  fault RULE | quit
"""
SELF_TEST_SIM_PAGE = r""".TH SIM 1 2025-01-01 "tool 2.1.0"
.SH OPTIONS
\-\-fault, \-\-help
.SH "FAULT RULES"
.BI exception: CODE
.BR split [:\fIMS\fR]
.SH "CONTROL CHANNEL"
.B quit
"""


def self_test():
    """The checks against small texts with known faults: each must be found,
    and nothing else."""
    failures = []

    def expect(got, want, what):
        if sorted(got) != sorted(want):
            failures.append(f"{what}:\n  got  {sorted(got)}\n  want {sorted(want)}")

    expect(subcommand_list(SELF_TEST_HELP), [("read", "r1"), ("write", None)], "subcommands")
    expect(fault_kinds(SELF_TEST_SIM_HELP), ["exception", "busy", "split"], "fault kinds")
    expect(control_commands(SELF_TEST_SIM_HELP), ["fault", "quit"], "control commands")
    expect(check(SELF_TEST_PAGE, SELF_TEST_HELP, "tool 2.1.0", SELF_TEST_SUB),
           ["--quantity of write is not in the subsection of write",
            "the page names --gone, which no help text lists"], "tool page")
    expect(check(SELF_TEST_PAGE.replace(".SS write", ".SS other"), SELF_TEST_HELP,
                 "tool 2.2.0", SELF_TEST_SUB),
           ["subcommand write has no subsection under COMMANDS",
            "the page names --gone, which no help text lists",
            ".TH names version 2.1.0, the program 2.2.0"], "tool page without write")
    expect(check(SELF_TEST_PAGE.replace('"read, r1"', "read"), SELF_TEST_HELP, "tool 2.1.0",
                 SELF_TEST_SUB),
           ["the subsection of read does not name its alias r1",
            "--quantity of write is not in the subsection of write",
            "the page names --gone, which no help text lists"], "tool page without alias")
    expect(check(SELF_TEST_PAGE.replace(r"\-\-tcp", "tcp"), SELF_TEST_HELP, "tool 2.1.0",
                 SELF_TEST_SUB),
           ["--tcp (read --help) is not in the page", "--tcp (write --help) is not in the page",
            "--quantity of write is not in the subsection of write",
            "the page names --gone, which no help text lists"], "tool page without --tcp")
    expect(check(SELF_TEST_SIM_PAGE, SELF_TEST_SIM_HELP, "sim 2.1.0"),
           ["fault kind busy is not under FAULT RULES",
            "control command fault is not under CONTROL CHANNEL"], "sim page")
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if not failures:
        print("self-test ok")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    args = [a for a in argv[1:] if a != "--subcommands"]
    if len(args) != 2:
        raise SystemExit(__doc__)
    page, program = args
    with open(page, encoding="utf-8") as f:
        page_text = f.read()
    main_help = run(program, "--help")
    sub_helps = None
    if "--subcommands" in argv:
        sub_helps = {name: run(program, name, "--help")
                     for name, _ in subcommand_list(main_help)}
    problems = check(page_text, main_help, run(program, "--version"), sub_helps)
    for problem in problems:
        print(f"FAIL: {os.path.basename(page)}: {problem}", file=sys.stderr)
    if problems:
        return 1
    count = len(set(long_options(main_help)).union(
        *(long_options(text) for text in (sub_helps or {}).values())))
    print(f"{os.path.basename(page)}: {count} long options"
          + (f", {len(sub_helps)} subcommands" if sub_helps else "") + " documented")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
