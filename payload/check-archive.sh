#!/bin/sh
# check-archive.sh folder ARCHIVE_DIR
# check-archive.sh payload PAYLOAD
# Refuses what an installer could never install, naming the file and the
# reason on standard error, with status 1: a folder whose KavroOndrel/INSTALL
# is missing or is not an executable file; a payload that is missing, shorter
# than the 13-byte LZMA-alone header, or whose properties byte liblzma
# rejects (above 224, or lc + lp above 4). The build runs it before making
# the payload of a folder and before assembling a payload into an installer.
set -eu

Refuse() {
  printf 'check-archive: %s: %s\n' "$1" "$2" >&2
  exit 1
}

case ${1-} in
  folder)
    install=$2/KavroOndrel/INSTALL
    # -e follows a link: a link to nothing is as missing as no file.
    [ -e "$install" ] ||
      Refuse "$install" "missing: the installer would have no install script to run"
    # The owner's execute bit: tar gives the others theirs only from it.
    [ -n "$(find -L "$install" -prune -type f -perm -u+x)" ] ||
      Refuse "$install" "not executable: the install script must be a file with execute permission (chmod +x)"
    ;;
  payload)
    payload=$2
    [ -e "$payload" ] || Refuse "$payload" "the payload is missing"
    [ -f "$payload" ] || Refuse "$payload" "the payload is not a file"
    size=$(wc -c < "$payload")
    size=$((size))
    [ "$size" -ge 13 ] ||
      Refuse "$payload" "$size bytes, shorter than the 13-byte header of an LZMA-alone stream"
    props=$(od -An -tu1 -N1 "$payload")
    props=$((props))
    # (pb * 5 + lp) * 9 + lc
    lc=$((props % 9))
    lp=$((props / 9 % 5))
    [ "$props" -le 224 ] ||
      Refuse "$payload" "not an LZMA-alone stream: its properties byte $props is above 224"
    [ $((lc + lp)) -le 4 ] ||
      Refuse "$payload" "not an LZMA-alone stream: its properties byte $props gives lc $lc + lp $lp, above 4"
    ;;
  *)
    echo "usage: check-archive.sh folder ARCHIVE_DIR | payload PAYLOAD" >&2
    exit 2
    ;;
esac
