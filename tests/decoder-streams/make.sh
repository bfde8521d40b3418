#!/bin/sh
# make.sh OUTDIR [LINES]
# A plain text of LINES lines (7000 by default: five 32,768-byte blocks
# and a shorter one), its LZMA-alone streams, and copies of them with the
# header patched or the body cut; README.md beside this script lists them.
set -eu
out=$1
lines=${2:-7000}
mkdir -p "$out"
cd "$out"

# Deterministic and only partly compressible, so that a cut body still
# decodes to several blocks. Every product stays below 2^53: awk counts in
# doubles.
awk -v lines="$lines" 'BEGIN {
  words = "amber birch cedar delta ember fjord grove heron inlet juniper kestrel"
  n = split(words, w, " ")
  x = 12345
  for (i = 0; i < lines; i++) {
    x = (x * 69069 + 1) % 4294967296
    printf "%05d %s %s %d\n", i, w[1 + x % n], w[1 + int(x / 7) % n], x % 100003
  }
}' > text

# The eight header bytes of a declared size, little-endian, for printf.
le64() {
  n=$1
  i=0
  while [ "$i" -lt 8 ]; do
    printf '\\%03o' $((n % 256))
    n=$((n / 256))
    i=$((i + 1))
  done
}
# with_header OUT SRC HEADER: SRC's body behind a new 13-byte header.
with_header() {
  { printf "$3"; tail -c +14 "$2"; } > "$1"
}

xz --format=lzma -6 -c text > unknown_size-with_eopm.lzma
xz --format=lzma --lzma1=preset=6,dict=4KiB -c text > dict_4k.lzma

src=unknown_size-with_eopm.lzma
props='\135'
dict='\000\000\200\000'
none='\377\377\377\377\377\377\377\377'
size=$(wc -c < text)
packed=$(wc -c < "$src")

head -c $((packed * 2 / 3)) "$src" > unknown_size-cut.lzma
head -c 13 "$src" > header_only.lzma
with_header known_size-with_eopm.lzma "$src" "$props$dict$(le64 "$size")"
with_header too_small_size.lzma "$src" "$props$dict$(le64 99304)"
with_header too_big_size-fe.lzma "$src" "$props$dict\377\377\377\377\377\377\377\376"
with_header too_big_size-2_38.lzma "$src" "$props$dict$(le64 274877906944)"
with_header zero_size.lzma "$src" "$props$dict$(le64 0)"
with_header props_225.lzma "$src" "\341$dict$none"
with_header props_224.lzma "$src" "\340$dict$none"
with_header lc4_lp1.lzma "$src" "\147$dict$none"
with_header dict_odd.lzma "$src" "$props\064\022\200\000$none"
with_header dict_4g.lzma "$src" "$props\377\377\377\377$none"
with_header dict_0.lzma dict_4k.lzma "$props\000\000\000\000$none"
