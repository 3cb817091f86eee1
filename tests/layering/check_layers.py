#!/usr/bin/env python3
"""Checks that the layered folders include only their own and lower folders' headers.

The build already hides higher layers of src/core from lower ones; this also covers the engine,
whose folders share one include root, and the upward links by name that no include shows.
Prints each offending line and exits 1 when there is one.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))

# From the top; folders on one row sit side by side and may not include each other.
CORE = [["app"], ["session"], ["install"], ["plan"], ["download"], ["fileops"], ["config", "tasks"]]
ENGINE = [["ensemble"], ["container"], ["exe"], ["diff"], ["lzma2"], ["io"]]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(folder):
    for dirpath, _, names in os.walk(folder):
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                yield os.path.join(dirpath, name)


def ranks(layers):
    return {folder: rank for rank, row in enumerate(layers) for folder in row}


def allowed(own, target, rank):
    return target == own or rank[target] > rank[own]


def check_core(problems):
    base = os.path.join(ROOT, "src")
    folders = {"app": os.path.join(base, "app")}
    folders.update({f: os.path.join(base, "core", f) for row in CORE[1:] for f in row})
    rank = ranks(CORE)
    owner = {}
    for folder, path in folders.items():
        for name in os.listdir(path):
            if name.endswith(".h"):
                owner[name] = folder
    for folder, path in folders.items():
        for file in sources(path):
            text = open(file, encoding="utf-8").read()
            for include in INCLUDE.findall(text):
                target = owner.get(os.path.basename(include))
                if target and not allowed(folder, target, rank):
                    problems.append(f"{os.path.relpath(file, ROOT)}: includes {include} of {target}")
            if folder != "app":
                for pattern in ("SLOT(", "SIGNAL(", "objectName()", "topLevelWidgets"):
                    if pattern in text:
                        problems.append(f"{os.path.relpath(file, ROOT)}: reaches upward by name ({pattern})")


def check_engine(problems):
    base = os.path.join(ROOT, "deps", "binpatch", "src", "lib")
    rank = ranks(ENGINE)
    for folder in rank:
        for file in sources(os.path.join(base, folder)):
            for include in INCLUDE.findall(open(file, encoding="utf-8").read()):
                target = include.split("/")[0] if "/" in include else None
                if target in rank and not allowed(folder, target, rank):
                    problems.append(f"{os.path.relpath(file, ROOT)}: includes {include} of {target}")
                elif target is None and os.path.exists(os.path.join(base, include)):
                    problems.append(f"{os.path.relpath(file, ROOT)}: includes {include} without its folder")


def main():
    problems = []
    check_core(problems)
    check_engine(problems)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
