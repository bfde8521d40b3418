#!/bin/sh
# make-payload.sh ARCHIVE_DIR OUTPUT
# The folder's KavroOndrel/ as a GNU tar (the folder first, its INSTALL second,
# the rest sorted by name; owner and group 0, fixed mtime and normalised modes,
# so that the same folder always gives the same bytes), compressed to an
# LZMA-alone stream with an 8 MiB dictionary, no declared size and the end
# marker.
#
# make-payload.sh --state ARCHIVE_DIR STATE
# Writes STATE, a listing of every entry of the folder's KavroOndrel/ with its
# mode and change time, only when it differs from the one there: the build
# remakes the payload when STATE changes. A change time also moves on a chmod
# and on a file put back with an older mtime, which an mtime alone misses.
set -eu
if [ "$1" = --state ]; then
  state=$3
  case $state in /*) ;; *) state=$(pwd)/$state ;; esac
  cd "$2"
  find KavroOndrel -printf '%C@ %m %y %p -> %l\n' | LC_ALL=C sort > "$state.tmp.$$"
  if cmp -s "$state.tmp.$$" "$state"; then rm -f "$state.tmp.$$"; else mv "$state.tmp.$$" "$state"; fi
  exit 0
fi
dir=$1
out=$2
case $out in /*) ;; *) out=$(pwd)/$out ;; esac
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
