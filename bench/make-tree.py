#!/usr/bin/env python3
"""make-tree.py DIR KIND: writes DIR/KavroOndrel/, a seeded, reproducible
archive folder for the benchmarks.

KIND "realistic": about 150 MB unpacked, about 50 MB once compressed: the
script, a readme page, inner archives that are already compressed, binaries
and text. KIND "compressible": about 150 MB of logs, tables and zero-filled
images that compress to a few MB, where the pipe to tar matters most.
"""
import gzip
import os
import random
import sys

MB = 1000 * 1000

INSTALL = """#!/bin/sh
# Records when it started, into the file named by $KAVRO_BENCH_STAMP.
if [ -n "$KAVRO_BENCH_STAMP" ]; then
  date +%s.%N > "$KAVRO_BENCH_STAMP"
fi
exit 0
"""

README = """Kavro Ondrel benchmark archive
==============================

This folder stands in for a real installation archive. It is generated from a
fixed seed, so that every run of the benchmark unpacks the same bytes.

  INSTALL        the script the installer starts; it records its start time
  README         this page
  packages/      inner archives, already compressed
  bin/, lib/     binaries
  share/         manuals, licences, message catalogues and sample data
"""


def Words(rng, count):
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    weights = [12, 9, 8, 7.5, 7, 6.7, 6.3, 6, 5.9, 4.2, 4, 2.8, 2.8, 2.4, 2.4, 2.2,
               2, 2, 1.9, 1.5, 1, 0.8, 0.2, 0.2, 0.1, 0.07]
    words = set()
    while len(words) < count:
        n = min(12, max(1, int(rng.expovariate(1 / 5.0)) + 1))
        words.add("".join(rng.choices(letters, weights, k=n)))
    return sorted(words)


def Text(rng, words, size, stock):
    """Prose-like lines of Zipf-weighted words; many paragraphs are stock
    ones (licences, headers, repeated notes), as in real manuals."""
    weights = [1.0 / (i + 1) for i in range(len(words))]
    out = []
    total = 0
    while total < size:
        if stock and rng.random() < 0.6:
            text = rng.choice(stock)
        else:
            lines = []
            for _ in range(rng.randint(2, 8)):
                line = " ".join(rng.choices(words, weights, k=12))
                lines.append(line[0].upper() + line[1:] + ".\n")
            text = "".join(lines) + "\n"
        out.append(text)
        total += len(text)
    return "".join(out).encode()[:size]


def Binary(rng, size, vocab, functions):
    """Machine-code-like bytes: functions drawn from a shared pool with their
    addresses patched, fresh code, string tables and zero padding."""
    parts = []
    total = 0
    while total < size:
        r = rng.random()
        if r < 0.55:
            code = bytearray(rng.choice(functions))
            for j in range(0, len(code) - 4, 48):
                code[j:j + 4] = rng.randbytes(4)
            block = bytes(code)
        elif r < 0.85:
            block = Code(rng, vocab, rng.randint(64, 2048))
        elif r < 0.95:
            block = b"\0".join(rng.choice(functions)[:8].hex().encode() for _ in range(64))
        else:
            block = bytes(rng.randint(16, 4096))
        parts.append(block)
        total += len(block)
    return b"".join(parts)[:size]


def Code(rng, vocab, size):
    """Fresh code: a skewed vocabulary of short instruction sequences, with a
    literal address now and then."""
    picked = rng.choices(vocab[0], cum_weights=vocab[1], k=size // 3)
    for j in range(0, len(picked), 24):
        picked[j] = rng.randbytes(4)
    return b"".join(picked)[:size]


def Vocabulary(rng):
    seqs = [rng.randbytes(rng.randint(1, 6)) for _ in range(1500)]
    cum = []
    total = 0.0
    for i in range(len(seqs)):
        total += 1.0 / (i + 1) ** 1.1
        cum.append(total)
    return seqs, cum


def Write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def Realistic(root, rng):
    words = Words(rng, 4000)
    stock = [Text(rng, words, rng.randint(300, 3000), None).decode() for _ in range(300)]
    vocab = Vocabulary(rng)
    functions = [Code(rng, vocab, rng.randint(100, 3000)) for _ in range(400)]
    # Inner archives: pseudo-random content, gzip'ed with a fixed mtime.
    for i in range(8):
        data = rng.randbytes(4 * MB + rng.randint(0, MB // 2))
        Write(f"{root}/packages/component-{i:02d}.tar.gz", gzip.compress(data, 6, mtime=0))
    for i in range(12):
        Write(f"{root}/bin/tool-{i:02d}", Binary(rng, 2 * MB + rng.randint(0, MB), vocab, functions), 0o755)
    for i in range(6):
        Write(f"{root}/lib/libpart{i}.so.1", Binary(rng, 3 * MB + rng.randint(0, MB), vocab, functions), 0o755)
    for i in range(40):
        Write(f"{root}/share/doc/manual-{i:02d}.txt", Text(rng, words, MB + rng.randint(0, MB), stock))
    for i in range(300):
        Write(f"{root}/share/locale/msg-{i:03d}.txt", Text(rng, words, 20000 + rng.randint(0, 40000), stock))


def Compressible(root, rng):
    levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN"]
    for i in range(10):
        lines = []
        total = 0
        t = 1700000000 + i * 86400
        while total < 9 * MB:
            t += rng.randint(0, 3)
            line = (f"{t} host-{i % 3} kavrod[{1000 + i}]: {rng.choice(levels)} "
                    f"request {total % 100000} served in {rng.randint(1, 9)} ms\n")
            lines.append(line)
            total += len(line)
        Write(f"{root}/share/logs/server-{i:02d}.log", "".join(lines).encode())
    for i in range(4):
        row = ",".join(str(k) for k in range(40)) + "\n"
        Write(f"{root}/share/tables/table-{i}.csv", (row * (10 * MB // len(row))).encode())
    for i in range(4):
        Write(f"{root}/share/images/blank-{i}.raw", bytes(5 * MB))


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("realistic", "compressible"):
        sys.exit("usage: make-tree.py DIR realistic|compressible")
    root = os.path.join(sys.argv[1], "KavroOndrel")
    os.makedirs(root, exist_ok=True)
    rng = random.Random(20261230 if sys.argv[2] == "realistic" else 7)
    Write(f"{root}/INSTALL", INSTALL.encode(), 0o755)
    Write(f"{root}/README", README.encode())
    (Realistic if sys.argv[2] == "realistic" else Compressible)(root, rng)


if __name__ == "__main__":
    main()
