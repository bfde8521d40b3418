#!/bin/bash
# bench/run.sh [RUNS]
# Generates the two benchmark archives (seeded, so every run unpacks the same
# bytes), builds an installer from each in its own Release build directory
# (build/bench, or $KAVRO_BENCH_BUILD), and prints the figures as Markdown:
# medians of RUNS runs (default 5), taken in turns so that a slow spell of the
# machine hits every contender alike. The page cache is warm: the payloads
# and installers are read once before the first run, and `sync` comes before
# every timed run so that the last run's write-back doesn't land in it.
#
# KAVRO_BENCH_BASELINE=REV also builds the launcher of the git revision REV
# (its tree from `git archive`, built in build/bench-baseline) on the same
# payloads, and times its installers in the same rounds, the two in turns and
# in alternating order: the figures before and after a change, side by side.
set -euo pipefail
export LC_ALL=C

runs=${1:-5}
here=$(cd "$(dirname "$0")" && pwd)
main=$(dirname "$here")
build=${KAVRO_BENCH_BUILD:-$main/build/bench}
work=$build/work
baseline=${KAVRO_BENCH_BASELINE:-}
base_build=$build-baseline
kinds="realistic compressible"
mkdir -p "$work/tmp" "$work/res"
rm -f "$work"/res/*

for tool in python3 xz tar cmake ninja /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done
if [ -n "$baseline" ]; then
  command -v git >/dev/null || { echo "run.sh: git is missing" >&2; exit 1; }
  baseline_id=$(git -C "$main" rev-parse --short "$baseline^{commit}")
fi

# The archives, made again only when their generator changed.
generator=$(sha256sum "$here/make-tree.py" | cut -c1-16)
for kind in $kinds; do
  tree=$work/tree-$kind
  if [ "$(cat "$tree.stamp" 2>/dev/null || true)" != "$generator" ]; then
    echo "run.sh: generating the $kind archive" >&2
    rm -rf "$tree"
    mkdir -p "$tree"
    python3 "$here/make-tree.py" "$tree" "$kind"
    echo "$generator" > "$tree.stamp"
  fi
done

echo "run.sh: building in $build" >&2
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKAVRO_BENCH_REALISTIC="$work/tree-realistic" \
  -DKAVRO_BENCH_COMPRESSIBLE="$work/tree-compressible" > "$work/configure.log" ||
  { tail -n 30 "$work/configure.log" >&2; exit 1; }
cmake --build "$build" > "$work/build.log" || { tail -n 30 "$work/build.log" >&2; exit 1; }
decode=$build/kavro-decode-bench

if [ -n "$baseline" ]; then
  echo "run.sh: building $baseline_id in $base_build" >&2
  rm -rf "$work/baseline-src"
  mkdir -p "$work/baseline-src"
  git -C "$main" archive "$baseline_id" | tar -xf - -C "$work/baseline-src"
  cmake -S "$here" -B "$base_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKAVRO_BENCH_SOURCE="$work/baseline-src" \
    -DKAVRO_BENCH_REALISTIC="$build/bench-realistic.lzma" \
    -DKAVRO_BENCH_COMPRESSIBLE="$build/bench-compressible.lzma" > "$work/configure-baseline.log" ||
    { tail -n 30 "$work/configure-baseline.log" >&2; exit 1; }
  cmake --build "$base_build" --target bench-realistic bench-compressible \
    > "$work/build-baseline.log" || { tail -n 30 "$work/build-baseline.log" >&2; exit 1; }
fi

Seconds() { awk -v a="$1" -v b="$2" -v less="${3:-0}" 'BEGIN { printf "%.4f\n", b - a - less }'; }
Median() { sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
Ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# Installer start to the script's start, less the tar child's ten-second sleep.
TimeInstaller() {
  local stamp=$work/stamp t0
  rm -f "$stamp"
  sync
  t0=$EPOCHREALTIME
  KAVRO_BENCH_STAMP=$stamp TMPDIR=$work/tmp "$1" > /dev/null
  Seconds "$t0" "$(cat "$stamp")" 10
}

# The same archive through xz and tar, into the same file system.
TimeReference() {
  local t0 t1
  rm -rf "$work/ref"
  mkdir "$work/ref"
  sync
  t0=$EPOCHREALTIME
  (cd "$work/ref" && xz --format=lzma -dc "$2" | tar -xf -)
  t1=$EPOCHREALTIME
  rm -rf "$work/ref"
  Seconds "$t0" "$t1"
}

TimeCommand() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@"
  t1=$EPOCHREALTIME
  Seconds "$t0" "$t1"
}
DecodeToPipe() { "$decode" "$1" pipe 2> /dev/null; }
XzToNull() { xz --format=lzma -dc "$1" > /dev/null; }
XzToPipe() { xz --format=lzma -dc "$1" | cat > /dev/null; }
# The launcher's pipeline without its sleep, with the system's pipe size or
# with an enlarged one ($2 bytes), into the same file system.
DecodeToTar() {
  rm -rf "$work/ref"
  mkdir "$work/ref"
  sync
  TimeCommand sh -c 'cd "$1" && KAVRO_BENCH_PIPE_SIZE=$2 "$3" "$4" tar 2> /dev/null' sh \
    "$work/ref" "$2" "$decode" "$1"
  rm -rf "$work/ref"
}

for kind in $kinds; do
  cat "$build/bench-$kind" "$build/bench-$kind.lzma" > /dev/null
  if [ -n "$baseline" ]; then cat "$base_build/bench-$kind" > /dev/null; fi
done
for ((i = 1; i <= runs; i++)); do
  echo "run.sh: run $i of $runs" >&2
  for kind in $kinds; do
    payload=$build/bench-$kind.lzma
    res=$work/res/$kind
    if [ -z "$baseline" ]; then
      TimeInstaller "$build/bench-$kind" >> "$res.installer"
    elif ((i % 2)); then
      TimeInstaller "$build/bench-$kind" >> "$res.installer"
      TimeInstaller "$base_build/bench-$kind" >> "$res.baseline"
    else
      TimeInstaller "$base_build/bench-$kind" >> "$res.baseline"
      TimeInstaller "$build/bench-$kind" >> "$res.installer"
    fi
    TimeReference "$kind" "$payload" >> "$res.reference"
    TimeCommand "$decode" "$payload" none 2> /dev/null >> "$res.decode0"
    TimeCommand DecodeToPipe "$payload" >> "$res.decodepipe"
    TimeCommand XzToNull "$payload" >> "$res.xz"
    TimeCommand XzToPipe "$payload" >> "$res.xzpipe"
    DecodeToTar "$payload" 0 >> "$res.tar64k"
    DecodeToTar "$payload" 1048576 >> "$res.tar1m"
  done
done

echo "run.sh: peak memory and descriptor sweep" >&2
# The largest maximum resident set size of three runs, in bytes.
PeakMemory() {
  local k
  for k in 1 2 3; do
    KAVRO_BENCH_STAMP=$work/stamp TMPDIR=$work/tmp \
      /usr/bin/time -f %M -o "$work/rss" "$1" > /dev/null
    echo $(($(cat "$work/rss") * 1024))
  done | sort -n | tail -n 1
}
for kind in $kinds; do
  PeakMemory "$build/bench-$kind" > "$work/res/$kind.rss"
  if [ -n "$baseline" ]; then
    PeakMemory "$base_build/bench-$kind" > "$work/res/$kind.rss-baseline"
  fi
done
"$build/kavro-sweep-bench" 21 > "$work/res/sweep"

# The figures. A time is shown as median / best of the runs; a ratio is the
# median of the per-run ratios, each taken between two measurements made
# side by side, which a noisy machine disturbs far less than either time.
Best() { sort -g "$1" | head -n 1; }
Shown() { echo "$(Median "$1") / $(Best "$1")"; }
PairedRatio() { # A B: median of A_i / B_i
  paste "$1" "$2" | awk '{ printf "%.4f\n", $1 / $2 }' > "$work/ratio"
  printf '%.3f' "$(Median "$work/ratio")"
}
Rate() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", n / t / 1e6 }'; }
MiB() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
{
  echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), Linux $(uname -r)"
  echo "Tools: $(xz --version | head -1), $(tar --version | head -1), $(c++ --version | head -1)"
  echo "$runs runs of each, taken in turns, warm page cache. Times in seconds, median / best."
  echo
  echo "Extraction: installer start to the script's start, less the ten-second sleep, against \`xz --format=lzma -dc PAYLOAD | tar -xf -\` into the same file system and against decoding alone (\`kavro-decode-bench PAYLOAD none\`: LZMADecodeData to fd 0):"
  echo
  echo "| payload | unpacked | compressed | installer | xz \\| tar | ratio (≤ 1.02) | decode to fd 0 | ratio (≤ 1.05) |"
  echo "|---|---|---|---|---|---|---|---|"
  for kind in $kinds; do
    res=$work/res/$kind
    unpacked=$(du -s --apparent-size -B1 "$work/tree-$kind" | cut -f1)
    packed=$(stat -c %s "$build/bench-$kind.lzma")
    echo "| $kind | $((unpacked / 1000000)) MB | $(awk -v b="$packed" 'BEGIN { printf "%.1f", b / 1e6 }') MB" \
      "| $(Shown "$res.installer") | $(Shown "$res.reference") | $(PairedRatio "$res.installer" "$res.reference")" \
      "| $(Shown "$res.decode0") | $(PairedRatio "$res.installer" "$res.decode0") |"
  done
  echo
  echo "Decoding alone, whole process, the payload mapped from its file (MB/s of unpacked archive at the median in brackets). Ratios are xz's time over ours, target ≥ 1.00 against \`xz -dc > /dev/null\`; the last column is xz through the same kind of pipe:"
  echo
  echo "| payload | LZMADecodeData to fd 0 | ratio | into a pipe, cat > /dev/null | ratio | xz -dc > /dev/null | xz -dc \\| cat > /dev/null | ratio |"
  echo "|---|---|---|---|---|---|---|---|"
  for kind in $kinds; do
    res=$work/res/$kind
    n=$(xz --format=lzma -dc "$build/bench-$kind.lzma" | wc -c)
    echo "| $kind | $(Shown "$res.decode0") ($(Rate "$n" "$(Median "$res.decode0")"))" \
      "| $(PairedRatio "$res.xz" "$res.decode0")" \
      "| $(Shown "$res.decodepipe") ($(Rate "$n" "$(Median "$res.decodepipe")"))" \
      "| $(PairedRatio "$res.xz" "$res.decodepipe")" \
      "| $(Shown "$res.xz") ($(Rate "$n" "$(Median "$res.xz")"))" \
      "| $(Shown "$res.xzpipe") ($(Rate "$n" "$(Median "$res.xzpipe")"))" \
      "| $(PairedRatio "$res.xzpipe" "$res.decodepipe") |"
  done
  echo
  echo "The pipeline without the ten-second sleep (\`kavro-decode-bench PAYLOAD tar\`: LZMADecodeData into \`tar -xf -\`), with the system's pipe size (64 KiB, the launcher's) and with the pipe enlarged to 1 MiB by F_SETPIPE_SZ:"
  echo
  echo "| payload | default pipe | 1 MiB pipe | ratio 1 MiB / default |"
  echo "|---|---|---|---|"
  for kind in $kinds; do
    res=$work/res/$kind
    echo "| $kind | $(Shown "$res.tar64k") | $(Shown "$res.tar1m") | $(PairedRatio "$res.tar1m" "$res.tar64k") |"
  done
  echo
  if [ -n "$baseline" ]; then
    echo "Before and after: the installers of $baseline_id, built from the same payloads, timed in the same rounds as this tree's, the two in alternating order. Each ratio is the median of the per-round ratios:"
    echo
    echo "| payload | installer | installer of $baseline_id | xz \\| tar | ratio to xz \\| tar | ratio of $baseline_id to xz \\| tar | ratio to $baseline_id |"
    echo "|---|---|---|---|---|---|---|"
    for kind in $kinds; do
      res=$work/res/$kind
      echo "| $kind | $(Shown "$res.installer") | $(Shown "$res.baseline") | $(Shown "$res.reference")" \
        "| $(PairedRatio "$res.installer" "$res.reference") | $(PairedRatio "$res.baseline" "$res.reference")" \
        "| $(PairedRatio "$res.installer" "$res.baseline") |"
    done
    echo
  fi
  Within() { [ "$1" -le "$2" ] && echo yes || echo NO; }
  echo "Peak resident memory of the launcher (\`/usr/bin/time\`'s maximum resident set size, the largest of three runs), against the budget: the payload, for its body copy, + liblzma's own memory (its 8 MiB dictionary and state, lzma_memusage) + 4 MiB for the program, its libraries, its stack and the image's pages of the chunk being copied:"
  echo
  if [ -n "$baseline" ]; then
    echo "| payload | peak RSS | payload | liblzma | budget | within | peak RSS of $baseline_id | within |"
    echo "|---|---|---|---|---|---|---|---|"
  else
    echo "| payload | peak RSS | payload | liblzma | budget | within |"
    echo "|---|---|---|---|---|---|"
  fi
  for kind in $kinds; do
    read -r size _ lzma < <("$decode" "$build/bench-$kind.lzma" budget)
    rss=$(cat "$work/res/$kind.rss")
    budget=$((size + lzma + 4 * 1048576))
    line="| $kind | $(MiB "$rss") | $(MiB "$size") | $(MiB "$lzma") | $(MiB $budget) | $(Within "$rss" $budget) |"
    if [ -n "$baseline" ]; then
      before=$(cat "$work/res/$kind.rss-baseline")
      line="$line $(MiB "$before") | $(Within "$before" $budget) |"
    fi
    echo "$line"
  done
  echo
  echo "CloseDescriptorsExcept in a forked child, 21 runs at each limit (target: under 1 ms; hard limit here: $(ulimit -Hn)):"
  echo
  echo "| soft limit | median | worst |"
  echo "|---|---|---|"
  while read -r limit median worst; do
    echo "| $limit | $median ms | $worst ms |"
  done < "$work/res/sweep"
} | tee "$work/results.md"
