#!/bin/sh
# make-payload.sh ARCHIVE_DIR OUTPUT
# The folder's KavroOndrel/ as a GNU tar (the folder first, its INSTALL second,
# the rest sorted by name; owner and group 0, fixed mtime and normalised modes,
# so that the same folder always gives the same bytes), compressed to an
# LZMA-alone stream with an 8 MiB dictionary, no declared size and the end
# marker.
set -eu
dir=$1
out=$2
tmp="$out.tmp.$$"
trap 'rm -f "$tmp.found" "$tmp.list" "$tmp.tar" "$tmp"' EXIT

cd "$dir"
[ -d KavroOndrel ] || { echo "make-payload: $dir holds no KavroOndrel/ folder" >&2; exit 1; }
# Names, never ".": a "./" member would change the workspace's own mode.
{
  printf 'KavroOndrel\0'
  if [ -e KavroOndrel/INSTALL ] || [ -L KavroOndrel/INSTALL ]; then
    printf 'KavroOndrel/INSTALL\0'
  fi
} > "$tmp.list"
find KavroOndrel -mindepth 1 ! -path KavroOndrel/INSTALL -print0 > "$tmp.found"
LC_ALL=C sort -z "$tmp.found" >> "$tmp.list"
tar --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@946684800 \
    --mode=u+rw,go+rX,go-w --no-recursion --null -T "$tmp.list" -cf "$tmp.tar"
xz --format=lzma -6 -c "$tmp.tar" > "$tmp"
size=$(wc -c < "$tmp")
if [ "$size" -ge 2147483648 ]; then
  echo "make-payload: the payload of $dir is 2 GiB or more" >&2
  exit 1
fi
mv "$tmp" "$out"
