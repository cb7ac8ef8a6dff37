#!/usr/bin/env python3
"""Writes two versions of a mod's files, the same on every run, as a release would have them.

    mod-tree.py OUT GIB

OUT/v1/varngame holds about GIB GiB: 4000 scripts, models, materials and sounds per GiB (1 KiB
to 400 KiB, most of them small), maps of 20 to 50 MB filling about half, one pak a quarter of
the size, and version.txt saying version=1.0. OUT/v2 is the next version: 40 small files
rewritten, 10 added, 10 removed, three 100 KiB regions of the pak rewritten and 1 MiB inserted
into its middle, version=2.0; its unchanged files are hard links to v1's, so the two cost little
more disk than one. OUT/patch holds v2's changed and added files (hard links), as a Patch package
would. OUT/new-content is every byte that v2 brings and v1 lacks, one after the other.

The files' bytes come from scripts/modcontent.py, which the sample release of scripts/run uses too.
"""

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from modcontent import MIB, content, edit, write  # noqa: E402


def small_file(rng, kind, n):
    folder, extension = kind
    size = int(1024 * 400 ** rng.random())
    return f"varngame/{folder}/set{n % 40:02d}/{folder[:-1]}{n:05d}.{extension}", size


KINDS = [("scripts", "txt"), ("models", "mdl"), ("materials", "vtf"), ("sounds", "wav")]


def plan(gib):
    """The files of version 1: path -> (size, text_only)."""
    rng = random.Random("plan")
    total = int(gib * 1024 * MIB)
    files = {"varngame/pak01_000.vpk": (total // 4, False)}
    for n in range(int(4000 * gib)):
        kind = KINDS[n % len(KINDS)]
        path, size = small_file(rng, kind, n)
        files[path] = (size, kind[0] == "scripts")
    left = total - sum(size for size, _ in files.values())
    n = 0
    while left >= 20 * 10**6:
        size = min(rng.randint(20 * 10**6, 50 * 10**6), left)
        files[f"varngame/maps/map{n:02d}.bsp"] = (size, False)
        left -= size
        n += 1
    return files


def main():
    out, gib = sys.argv[1], float(sys.argv[2])
    v1, v2, patch = (os.path.join(out, name) for name in ("v1", "v2", "patch"))
    files = plan(gib)
    for path, (size, text_only) in files.items():
        write(os.path.join(v1, path), content("1:" + path, size, text_only))
    write(os.path.join(v1, "varngame/version.txt"), [b"version=1.0\r\n"])

    rng = random.Random("changes")
    small = sorted(p for p in files if not p.startswith(("varngame/maps/", "varngame/pak")))
    picked = rng.sample(small, 50)
    changed, removed = picked[:40], set(picked[40:])
    added = [small_file(rng, KINDS[n % len(KINDS)], len(files) + n)[0] for n in range(10)]

    new_content = []
    for path in changed + added:
        size = int(1024 * 400 ** rng.random())
        data = b"".join(content("2:" + path, size, path.endswith(".txt")))
        write(os.path.join(v2, path), [data])
        new_content.append(data)
    write(os.path.join(v2, "varngame/version.txt"), [b"version=2.0\r\n"])
    new_content.append(b"version=2.0\r\n")

    pak = "varngame/pak01_000.vpk"
    pak_size = files[pak][0]
    edits = [(pak_size * k // 8, 100 << 10, b"".join(content(f"2:{pak}:{k}", 100 << 10)))
             for k in (1, 3, 7)]
    edits.append((pak_size // 2, 0, b"".join(content(f"2:{pak}:inserted", MIB))))
    edit(os.path.join(v1, pak), os.path.join(v2, pak), edits)
    new_content += [replacement for _, _, replacement in edits]

    for path in set(files) - removed - set(changed) - {pak}:
        os.makedirs(os.path.dirname(os.path.join(v2, path)), exist_ok=True)
        os.link(os.path.join(v1, path), os.path.join(v2, path))
    for path in changed + added + [pak, "varngame/version.txt"]:
        os.makedirs(os.path.dirname(os.path.join(patch, path)), exist_ok=True)
        os.link(os.path.join(v2, path), os.path.join(patch, path))
    write(os.path.join(out, "new-content"), new_content)


if __name__ == "__main__":
    main()
