#!/usr/bin/env python3
"""Holds the source tree to ARCHITECTURE.md.

The rules are the page's own: its "What may include what" table decides every
`#include "..."` of src/ and tools/, and every entry of the folders its "Layers" table
covers must be named there. Reading the page, not a copy of it, keeps the two from
drifting apart. Usage: include_rules_test.py [SOURCE_DIR]
"""

import fnmatch
import os
import re
import sys

PAGE = "ARCHITECTURE.md"
INCLUDE_TABLE = "What may include what"
LAYER_TABLE = "Layers"
CHECKED = ("src", "tools")  # whose includes are judged
# Folders whose every entry the layer table names; those of the second group are named
# as a whole.
LAYERED = ("src", "tools", "tests")
LAYERED_WHOLE = ("bench", "dist", "debian", "scripts")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
CODE = re.compile(r"`([^`]+)`")


def section(page, title):
    """The lines of the `## title` section."""
    lines = page.splitlines()
    start = lines.index("## " + title) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start:end]


def table_rows(lines):
    """The cells of a Markdown table's body rows."""
    rows = [l for l in lines if l.startswith("|")]
    return [[c.strip() for c in r.strip("|").split("|")] for r in rows[2:]]


def include_rules(page):
    """[(file patterns, include patterns)] in the page's order: the first row matching a file decides."""
    rules = []
    for cells in table_rows(section(page, INCLUDE_TABLE)):
        files, allowed = CODE.findall(cells[0]), CODE.findall(cells[1])
        if files:
            rules.append((files, allowed))
    if not rules:
        sys.exit(f"{PAGE}: no rows found in the table of \"## {INCLUDE_TABLE}\"")
    return rules


def matches(path, pattern):
    # A pattern ending in / stands for everything below that folder.
    return fnmatch.fnmatchcase(path, pattern + "*" if pattern.endswith("/") else pattern)


def resolve(root, including, name):
    """The included file as a path below root: beside the including file, else below src/."""
    for base in (os.path.dirname(including), "src"):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def include_breaks(root, rules):
    breaks, seen = [], 0
    for top in CHECKED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if not d.startswith((".", "__")))
            for f in sorted(files):
                if not f.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(folder, f), root)
                seen += 1
                rule = next((r for r in rules if any(matches(path, p) for p in r[0])), None)
                if rule is None:
                    breaks.append(f"{path}: in no row of the table \"{INCLUDE_TABLE}\" in {PAGE}: "
                                  f"add a row for its folder (what it may include, and why) and "
                                  f"name the folder in the table \"{LAYER_TABLE}\"")
                    continue
                with open(os.path.join(root, path), encoding="utf-8") as source:
                    for number, line in enumerate(source, 1):
                        m = INCLUDE_LINE.match(line)
                        if not m:
                            continue
                        why = judge(root, path, m.group(1), rule)
                        if why:
                            breaks.append(f"{path}:{number}: {why}")
    if not seen:
        sys.exit(f"found no source file below {root}/src: is that the source folder?")
    return breaks


def judge(root, path, name, rule):
    """Why `#include "name"` in `path` breaks the rules; None when it does not."""
    if name.endswith(".moc") or os.path.basename(name).startswith("moc_"):
        return None  # Qt's generated code of the file itself
    target = resolve(root, path, name)
    if target is None:
        return (f'#include "{name}" names no file beside it or below src/: include headers '
                f"of other projects with <...>")
    if os.path.dirname(target) == os.path.dirname(path):
        return None  # a folder's own files
    spelled = os.path.relpath(target, "src") if target.startswith("src/") else target
    if any(matches(spelled, p) for p in rule[1]):
        return None
    allowed = ", ".join(rule[1]) or "only its own folder"
    return (f'#include "{name}" is not allowed here (its row in "{INCLUDE_TABLE}" of {PAGE}, '
            f"{', '.join(rule[0])}, allows {allowed}). Move the code to the layer that may use it, or, if "
            f"the rule is what is wrong, widen that row and say why in its last column")


def layer_gaps(root, page):
    named = {c.rstrip("/") for l in section(page, LAYER_TABLE) for c in CODE.findall(l)}
    entries = [top for top in LAYERED_WHOLE if os.path.exists(os.path.join(root, top))]
    for top in LAYERED:
        if os.path.isdir(os.path.join(root, top)):
            entries += [f"{top}/{e}" for e in sorted(os.listdir(os.path.join(root, top)))
                        if not e.startswith((".", "__"))]
    return [f"{e}: named nowhere in the table \"{LAYER_TABLE}\" of {PAGE}: add it to the row "
            f"of its layer, with what it holds" for e in entries if e not in named]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(root, PAGE), encoding="utf-8") as f:
        page = f.read()
    problems = include_breaks(root, include_rules(page)) + layer_gaps(root, page)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
