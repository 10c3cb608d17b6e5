#!/usr/bin/env python3
"""Fails when an #include climbs: each folder of src/ may include only itself and the
folders below it, and no two files may include each other through any chain. Fails too
when a folder above mailbox/ calls the DOS layer's renames itself: mailbox files are renamed
by mailbox/ alone, and only compaction/ moves directories and their entries.

  python3 tools/check_floors.py [src]
"""
import os
import re
import sys

# From the ground floor up. A folder stands on every folder before it.
FLOORS = ["base", "filesys", "mailbox", "config", "messages", "housekeeping", "compaction", "driver"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"')
# The DOS layer's calls that rename, and the folders that may call them.
RENAME = re.compile(r'\b(ReplaceFile|DosReplace|DosReplaceHeld|DosRename|RenameFile|DosExchange)\(')
RENAMERS = {"filesys", "mailbox", "compaction"}


def main() -> int:
    root = sys.argv[1] if len(sys.argv) > 1 else "src"
    faults = []
    graph = {}
    for folder in sorted(os.listdir(root)):
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        if folder not in FLOORS:
            faults.append(f"{folder}/: a folder with no floor (add it to FLOORS)")
            continue
        for name in sorted(os.listdir(path)):
            unit = f"{folder}/{name}"
            with open(os.path.join(path, name), errors="replace") as source:
                for number, line in enumerate(source, 1):
                    call = RENAME.search(line)
                    if call and folder not in RENAMERS and not line.lstrip().startswith("//"):
                        faults.append(f"{unit}:{number}: calls {call.group(1)}; mailbox files are "
                                      "renamed through mailbox/")
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target_folder, target = match.groups()
                    graph.setdefault(unit, set()).add(f"{target_folder}/{target}")
                    if target_folder not in FLOORS:
                        faults.append(f"{unit}:{number}: includes unknown folder {target_folder}/")
                    elif FLOORS.index(target_folder) > FLOORS.index(folder):
                        faults.append(f"{unit}:{number}: includes {target_folder}/{target}, "
                                      f"a floor above {folder}/")
    found = cycles(graph)
    faults.extend(found[:10])
    if len(found) > 10:
        faults.append(f"... and {len(found) - 10} more include cycles")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def cycles(graph):
    """One line per include cycle between files, found by a depth-first walk. A header and
    its own source count as one unit."""
    def unit_of(name):
        return re.sub(r"\.(h|cpp)$", "", name)

    units = {}
    for source, targets in graph.items():
        units.setdefault(unit_of(source), set()).update(
            unit_of(t) for t in targets if unit_of(t) != unit_of(source))
    found, state, stack = [], {}, []

    def walk(unit):
        state[unit] = "open"
        stack.append(unit)
        for target in sorted(units.get(unit, ())):
            if state.get(target) == "open":
                found.append("include cycle: " + " -> ".join(stack[stack.index(target):] + [target]))
            elif target not in state:
                walk(target)
        stack.pop()
        state[unit] = "done"

    for unit in sorted(units):
        if unit not in state:
            walk(unit)
    return found


if __name__ == "__main__":
    sys.exit(main())
