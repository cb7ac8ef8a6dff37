#!/usr/bin/env python3
"""Checks how the sources are put together: each layer includes only those below it, and no two
folders of core/ include each other, even through others."""
import re
import sys
from pathlib import Path

root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
# A layer may include the layers after it in this list, never those before.
layers = ["app", "mainunit", "cli", "engine", "platform", "core"]
below = {
    "app": {"mainunit", "cli", "engine", "platform", "core"},
    "mainunit": {"engine", "platform", "core"},
    "cli": {"engine", "platform", "core"},
    "engine": {"platform", "core"},
    "platform": {"core"},
    "core": set(),
}
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

problems = []
room_uses = {}
for layer in layers:
    for path in sorted((root / layer).rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        relative = path.relative_to(root).as_posix()
        room = relative.split("/")[1] if layer == "core" and relative.count("/") > 1 else None
        for target in include.findall(text):
            top = target.split("/")[0]
            if top in below and top != layer and top not in below[layer]:
                problems.append(f"{relative} includes {target}, a layer above its own")
            if layer == "core" and room and top == "core" and target.count("/") > 1:
                other = target.split("/")[1]
                if other != room:
                    room_uses.setdefault(room, {}).setdefault(other, relative)

# A cycle between the rooms of core/, shown with the file that makes each step.
def find_cycle():
    state = {}
    trail = []
    def visit(room):
        state[room] = "open"
        trail.append(room)
        for other in sorted(room_uses.get(room, {})):
            if state.get(other) == "open":
                return trail[trail.index(other):] + [other]
            if other not in state:
                found = visit(other)
                if found:
                    return found
        trail.pop()
        state[room] = "done"
        return None
    for room in sorted(room_uses):
        if room not in state:
            found = visit(room)
            if found:
                return found
    return None

cycle = find_cycle()
if cycle:
    steps = [f"{a} -> {b} ({room_uses[a][b]})" for a, b in zip(cycle, cycle[1:])]
    problems.append("the folders of core/ include each other: " + ", ".join(steps))

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
