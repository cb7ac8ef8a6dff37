"""The bytes of a mod's files, the same on every run: used by the sample release of scripts/run
and by the benchmark's mod tree.

Files are half random bytes and half text, block by block, so that they compress as a mod's do:
the random half not at all, the text about fivefold.
"""

import os
import random

MIB = 1 << 20
BLOCK = 8 << 10
WORDS = ("entity origin angles model material texture brush light spawn trigger sound volume "
         "health damage weapon player team round score vector float int string bool true false "
         "if else return function local end for while break self target name parent solid "
         "render color alpha scale physics mass friction gravity speed range radius path node").split()


def text_pool():
    # Large enough that blocks drawn from it rarely repeat within a compression window.
    rng = random.Random("text")
    lines = []
    size = 0
    while size < 8 * MIB:
        line = " ".join(rng.choices(WORDS, k=rng.randint(3, 12))) + ";\n"
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()


POOL = text_pool()


def content(seed, size, text_only=False):
    """The bytes of a file named by `seed`, produced in pieces of about 1 MiB."""
    rng = random.Random(seed)
    left = size
    while left:
        piece = bytearray()
        while left and len(piece) < MIB:
            for random_half in (False,) if text_only else (True, False):
                n = min(BLOCK, left)
                if random_half:
                    piece += rng.randbytes(n)
                else:
                    start = rng.randrange(len(POOL) - n)
                    piece += POOL[start:start + n]
                left -= n
        yield bytes(piece)


def write(path, pieces):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for piece in pieces:
            f.write(piece)


def copy_bytes(source, target, count):
    while count:
        piece = source.read(min(count, MIB))
        target.write(piece)
        count -= len(piece)


def edit(source, target, edits):
    """Copies `source` to `target` with each (offset, length, new bytes) replacing `length` bytes."""
    with open(source, "rb") as old, open(target, "wb") as new:
        position = 0
        for offset, length, replacement in sorted(edits, key=lambda e: e[0]):
            copy_bytes(old, new, offset - position)
            new.write(replacement)
            old.seek(length, os.SEEK_CUR)
            position = offset + length
        copy_bytes(old, new, os.path.getsize(source) - position)
