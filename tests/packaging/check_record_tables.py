#!/usr/bin/env python3
"""Checks the record tables of the integrator's guide against the layout that
the compiler gives the records of dravik.h on one ABI.

  check_record_tables.py DOC ABI LAYOUT_PROGRAM [--update]

LAYOUT_PROGRAM is packaging/record_layout.c built for ABI; it prints
"<record> <field> <offset> <size>" lines. Every table of DOC that follows a line
"<!-- record-layout: NAME -->" lists the fields of record NAME, one row each,
the field in the first column (in backticks), with the columns "<ABI> offset"
and "<ABI> size" for each ABI. The check fails on any differing number, on a
field the program prints that the table lacks, and on a row the program does
not know. --update rewrites the numbers of ABI in place instead.
"""
import re
import subprocess
import sys

MARKER = re.compile(r"^<!--\s*record-layout:\s*(\w+)\s*-->\s*$")


def read_layout(program):
    layout = {}
    output = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    for line in output.splitlines():
        parts = line.split()
        if not parts:
            continue
        if len(parts) != 4:
            raise SystemExit(f"{program}: malformed line: {line!r}")
        record, field, offset, size = parts
        layout.setdefault(record, {})[field] = (int(offset), int(size))
    return layout


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def join(row_cells):
    return "| " + " | ".join(row_cells) + " |"


def check(doc_path, abi, layout, update):
    with open(doc_path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    errors = []
    seen_records = set()
    i = 0
    while i < len(lines):
        m = MARKER.match(lines[i])
        i += 1
        if not m:
            continue
        record = m.group(1)
        seen_records.add(record)
        while i < len(lines) and not lines[i].startswith("|"):
            i += 1
        if i + 1 >= len(lines):
            errors.append(f"{record}: no table after its marker")
            break
        header = cells(lines[i])
        try:
            col_offset = header.index(f"{abi} offset")
            col_size = header.index(f"{abi} size")
        except ValueError:
            errors.append(f"{record}: table has no '{abi} offset' / '{abi} size' columns")
            continue
        i += 2  # header and the |---| line
        want = dict(layout.get(record, {}))
        if not want:
            errors.append(f"{record}: the layout program knows no such record")
        while i < len(lines) and lines[i].startswith("|"):
            row = cells(lines[i])
            field = row[0].strip("`")
            if field not in want:
                errors.append(f"{record}: row '{field}' is not a field of the record")
            else:
                offset, size = want.pop(field)
                have = (row[col_offset], row[col_size])
                if have != (str(offset), str(size)):
                    if update:
                        row[col_offset], row[col_size] = str(offset), str(size)
                        lines[i] = join(row)
                    else:
                        errors.append(f"{record}.{field}: documented {abi} offset/size "
                                      f"{have[0]}/{have[1]}, compiled {offset}/{size}")
            i += 1
        for field in want:
            errors.append(f"{record}: field '{field}' missing from the table")
    for record in sorted(set(layout) - seen_records):
        errors.append(f"{record}: no table (marker '<!-- record-layout: {record} -->')")
    if update and not errors:
        with open(doc_path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
    return errors


def main(argv):
    args = [a for a in argv[1:] if a != "--update"]
    if len(args) != 3:
        raise SystemExit(__doc__)
    doc, abi, program = args
    errors = check(doc, abi, read_layout(program), "--update" in argv)
    for e in errors:
        print(f"{doc}: {e}", file=sys.stderr)
    if errors:
        return 1
    print(f"record tables agree with the {abi} layout")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
