#!/usr/bin/env python3
"""Writes the files of the sample release, the same on every run, in a few seconds.

    sample-mod.py OUT

A small mod of about 140 MB, laid out as a Source mod is: maps of several MB each, a pak of
40 MB, binaries, models, materials, sounds, scripts, configs and resource files.

    OUT/base/varngame   version 1.0, every file
    OUT/patch/varngame  the Patch 1.1: ten scripts, two configs and a model rewritten, two
                        sounds added, three regions of the pak rewritten and 512 KiB inserted
                        into it (the package carries each changed file whole)
    OUT/fix/varngame    the Fix 1.1.1: the lighthouse map, two regions of it rewritten
    OUT/tree/varngame   version 1.1.1 as a player has it after both (hard links), for the store
    OUT/changes.txt     the changelog
"""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from modcontent import MIB, content, edit, write  # noqa: E402

KIB = 1 << 10
MAPS = {"harbour": 14, "lighthouse": 9, "quarry": 11, "mill": 7, "docks": 8, "station": 6}
PAK = "varngame/pak01_000.vpk"
LIGHTHOUSE = "varngame/maps/varn_lighthouse.bsp"


def base_files():
    """Version 1.0: path -> (size, text_only)."""
    rng = random.Random("sample")
    files = {PAK: (40 * MIB, False),
             "varngame/bin/client.so": (3 * MIB, False),
             "varngame/bin/server.so": (4 * MIB, False),
             "varngame/gameinfo.txt": (1 * KIB, True)}
    for name, megabytes in MAPS.items():
        files[f"varngame/maps/varn_{name}.bsp"] = (megabytes * MIB, False)

    def some(folder, stem, extension, count, smallest, largest, text_only):
        for n in range(count):
            files[f"varngame/{folder}/{stem}{n:03d}.{extension}"] = (
                rng.randint(smallest, largest), text_only)

    some("models/props", "prop", "mdl", 30, 40 * KIB, 400 * KIB, False)
    some("materials/walls", "wall", "vtf", 50, 40 * KIB, 600 * KIB, False)
    some("materials/walls", "wall", "vmt", 50, 300, 900, True)
    some("sound/ambient", "ambient", "wav", 30, 100 * KIB, 1200 * KIB, False)
    some("scripts", "weapon", "txt", 120, 1 * KIB, 24 * KIB, True)
    some("resource", "ui", "res", 15, 2 * KIB, 16 * KIB, True)
    for name in ("config_default", "skill", "server", "listenserver", "valve"):
        files[f"varngame/cfg/{name}.cfg"] = (rng.randint(1 * KIB, 6 * KIB), True)
    return files


def version_file(folder, version):
    write(os.path.join(folder, "varngame/version.txt"), [f"version={version}\r\n".encode()])


def link(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.link(source, target)


def main():
    out = sys.argv[1]
    base, patch, fix, tree = (os.path.join(out, name) for name in ("base", "patch", "fix", "tree"))

    files = base_files()
    for path, (size, text_only) in files.items():
        write(os.path.join(base, path), content("1.0:" + path, size, text_only))
    version_file(base, "1.0")

    rng = random.Random("patch")
    rewritten = (rng.sample(sorted(p for p in files if p.startswith("varngame/scripts/")), 10)
                 + ["varngame/cfg/config_default.cfg", "varngame/cfg/skill.cfg",
                    "varngame/models/props/prop007.mdl"])
    for path in rewritten:
        size, text_only = files[path]
        write(os.path.join(patch, path), content("1.1:" + path, size, text_only))
    for name in ("gull", "bell"):
        path = f"varngame/sound/ambient/{name}.wav"
        write(os.path.join(patch, path), content("1.1:" + path, 150 * KIB))
    pak_size = files[PAK][0]
    edits = [(pak_size * k // 8, 128 * KIB, b"".join(content(f"1.1:{PAK}:{k}", 128 * KIB)))
             for k in (1, 3, 6)]
    edits.append((pak_size // 2, 0, b"".join(content(f"1.1:{PAK}:inserted", 512 * KIB))))
    os.makedirs(os.path.dirname(os.path.join(patch, PAK)), exist_ok=True)
    edit(os.path.join(base, PAK), os.path.join(patch, PAK), edits)
    version_file(patch, "1.1")

    map_size = files[LIGHTHOUSE][0]
    edits = [(map_size * k // 4, 64 * KIB, b"".join(content(f"1.1.1:{LIGHTHOUSE}:{k}", 64 * KIB)))
             for k in (1, 3)]
    os.makedirs(os.path.dirname(os.path.join(fix, LIGHTHOUSE)), exist_ok=True)
    edit(os.path.join(base, LIGHTHOUSE), os.path.join(fix, LIGHTHOUSE), edits)
    version_file(fix, "1.1.1")

    # The newest version: each file from the last folder that has it.
    for folder in (fix, patch, base):
        for parent, _, names in os.walk(folder):
            for name in names:
                source = os.path.join(parent, name)
                target = os.path.join(tree, os.path.relpath(source, folder))
                if not os.path.exists(target):
                    link(source, target)

    with open(os.path.join(out, "changes.txt"), "w") as changes:
        changes.write("Patch 1.1: new harbour sounds, rebalanced weapons, a lighter pak.\n"
                      "Fix 1.1.1: the lighthouse no longer flickers.\n")


if __name__ == "__main__":
    main()
