#!/usr/bin/env python3
"""README.md's option table of the command line and `quorvel-convert --help` name the same
options: every option --help prints has a row (each of its names, short and long), and every name
in the table is one that --help prints.

    QUORVEL_CONVERT=build/cli/quorvel-convert python3 tests/readme_options_test.py README.md
"""
import os
import re
import subprocess
import sys

OPTION = re.compile(r"-{1,2}[A-Za-z0-9][-A-Za-z0-9]*")


def help_options(convert):
    """Every name of every option in the Options: section of --help."""
    text = subprocess.run([convert, "--help"], capture_output=True, text=True, timeout=60, check=True).stdout
    names, inside = set(), False
    for line in text.splitlines():
        if line.strip() == "Options:":
            inside = True
        elif inside and line.startswith("  -"):
            names.update(OPTION.match(name).group() for name in line.split()[0].split(","))
        elif inside and line.strip() and not line.startswith(" "):
            inside = False
    return names


def readme_options(readme):
    """Every name in the first column of the table under "## Command line" headed | option | meaning |."""
    section = readme.split("\n## Command line\n", 1)[1].split("\n## ", 1)[0]
    names, inside = set(), False
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not line.startswith("|"):
            inside = False
        elif cells[:2] == ["option", "meaning"]:
            inside = True
        elif inside:
            names.update(OPTION.match(span).group() for span in re.findall(r"`([^`]*)`", cells[0]) if OPTION.match(span))
    return names


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        in_readme = readme_options(f.read())
    in_help = help_options(os.environ["QUORVEL_CONVERT"])
    checks = [
        ("--help lists options", len(in_help) > 0, ""),
        ("every option of --help has a row in the README's table", in_help <= in_readme,
         "missing: " + " ".join(sorted(in_help - in_readme))),
        ("every option in the README's table is one --help lists", in_readme <= in_help,
         "not in --help: " + " ".join(sorted(in_readme - in_help))),
    ]
    for name, ok, detail in checks:
        if not ok:
            print("FAILED: %s: %s" % (name, detail), file=sys.stderr)
    failed = sum(1 for _, ok, _ in checks if not ok)
    print("readme_options: %d passed, %d failed" % (len(checks) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
