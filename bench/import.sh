#!/usr/bin/env bash
# The import benchmark: --import of the big profile. bench/run.sh sources this file (its
# measurements, then import_rows in the summary); run alone, it builds what it needs into
# build-bench/ and expects the caches bench/run.sh generated.
#
# What it measures, on the big profile exported as PNG:
#   - the import of the untouched export (every texture unchanged) against the -a --format=png
#     that made the folder, on one core and on all;
#   - the import of every texture changed in one pixel, on one core (taskset, MORVEXTEXTURE_THREADS
#     =0) and on all;
#   - the import of every texture changed in every block, the same, against libsquish's own
#     CompressImage of the same images on one thread (morvex_bench_import floor: the images read
#     first, untimed) as the floor, run at the same time on another core; the edit changes red
#     and blue, so each DXT5 block keeps its alpha half, and once more (normal quality) with all
#     four channels changed, where no half stays;
#   - the time and mean PSNR of each --quality on the every-block edit, on all cores; best also on
#     one core against its floor when IMPORT_BEST_ONE_CORE=1 (it takes long);
#   - mip chains: the import of every texture repainted (and, on all cores, changed in every block)
#     into the textures with a chain on every one (big-chains) against the same without (big-flat),
#     and -a --format=dds of both, on one core and on all.
# IMPORT_RUNS (default PEER_RUNS, else 3) timed runs per figure, the median reported.

import_standalone=0
if [ -z "${tool:-}" ]; then
  import_standalone=1
  set -euo pipefail
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  root=$(dirname "$here")
  build=$root/build-bench
  work=$here/scratch
  data=$work/data
  cpus=$(nproc)
  export OMP_NUM_THREADS=1
  one_core=${BENCH_CPU:-0}
  all_cores=0-$((cpus - 1))
  declare -A R
  log() { echo "== $*" >&2; }
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVEX_BENCH=ON -DBUILD_TESTING=OFF \
    >/dev/null
  cmake --build "$build" -j4 --target morvextexture morvex_bench_import >/dev/null
  tool=$build/morvextexture
  [ -f "$data/big/texture.cache.hdr.rtc" ] || {
    echo "no caches in $data: run bench/run.sh once" >&2
    exit 1
  }
fi
import_helper=$build/bench/morvex_bench_import
IMPORT_RUNS=${IMPORT_RUNS:-${PEER_RUNS:-3}}
# On tmpfs where it has room, so that the data file's sync measures no disk; else beside the data.
# A folder of this run's own: runs from two work trees at once must not clear each other's cache.
imp=$work/import
if [ -d /dev/shm ] && (($(df -Pk /dev/shm | awk 'NR == 2 {print $4}') > 6 * 1024 * 1024)); then
  imp=$(mktemp -d /dev/shm/morvex-bench-import.XXXXXX)
fi
cache=$imp/cache

import_median() {
  sort -g | awk '{a[NR] = $1} END {
    if (NR % 2) print a[(NR + 1) / 2]; else printf "%.6f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# The big profile's cache as it was, before every timed import.
import_fresh_cache() {
  rm -rf "$cache" && mkdir -p "$cache"
  cp "$data/big/texture.cache.hdr.rtc" "$data/big/texture.cache.data.rtc" "$cache/"
}

# import_time KEY RUNS PREP EXPECT CMD...: PREP (shell text, untimed), sync, CMD timed in the
# cache's folder; its last line must match EXPECT; the median to R[KEY], the last report to
# $imp/KEY.out.
import_time() {
  local key=$1 runs=$2 prep=$3 expect=$4 i t0 t1 times=()
  shift 4
  for ((i = 0; i < runs; i++)); do
    eval "$prep"
    sync
    t0=$EPOCHREALTIME
    (cd "$cache" && exec "$@") >"$imp/$key.out" || {
      echo "failed: $* (status $?)" >&2
      exit 1
    }
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}')")
  done
  if ! tail -n 1 "$imp/$key.out" | grep -Eq "$expect"; then
    echo "$key: unexpected report end: $(tail -n 1 "$imp/$key.out")" >&2
    exit 1
  fi
  R[$key]=$(printf '%s\n' "${times[@]}" | import_median)
  echo "   $key: ${R[$key]} s  (${times[*]})" >&2
}

log "import of the big profile ($IMPORT_RUNS runs)"
mkdir -p "$imp"
import_fresh_cache
count=$("$tool" -h "$cache/texture.cache.hdr.rtc" -l | wc -l)
none="^Imported: 0 replaced, $count unchanged, 0 refused"
all="^Imported: $count replaced, 0 unchanged, 0 refused"
for cores in one all; do
  if [ "$cores" = one ]; then on=(taskset -c "$one_core" env MORVEXTEXTURE_THREADS=0); else
    on=(taskset -c "$all_cores"); fi
  import_time "import-export-$cores" "$IMPORT_RUNS" "rm -rf '$imp/png'" "" \
    "${on[@]}" "$tool" -a --format=png --dir="$imp/png"
  import_time "import-unchanged-$cores" "$IMPORT_RUNS" ":" "$none" \
    "${on[@]}" "$tool" --import="$imp/png"
done
# No import of the untouched folder may have written anything.
cmp -s "$cache/texture.cache.data.rtc" "$data/big/texture.cache.data.rtc" &&
  [ ! -e "$cache/texture.cache.hdr.rtc.orig" ] || {
  echo "an unchanged import changed the cache" >&2
  exit 1
}
for edit in pixel blocks channels; do
  rm -rf "$imp/$edit" && cp -r "$imp/png" "$imp/$edit"
  "$import_helper" edit "$edit" "$cache/texture.cache.hdr.rtc" "$imp/$edit"
done
import_time import-pixel-one "$IMPORT_RUNS" import_fresh_cache "$all" \
  taskset -c "$one_core" env MORVEXTEXTURE_THREADS=0 "$tool" --import="$imp/pixel"
import_time import-pixel-all "$IMPORT_RUNS" import_fresh_cache "$all" \
  taskset -c "$all_cores" "$tool" --import="$imp/pixel"
# Every block changed, on one core: each run of the import runs beside a run of the floor, the
# same quality, at the same time on another core, so that the drifting speed of a shared machine
# hits both alike (one after the other on the same core where there is only one).
qualities=(fast normal)
[ "${IMPORT_BEST_ONE_CORE:-0}" = 1 ] && qualities+=(best)
floor_core=$(((one_core + cpus / 2) % cpus))
# import_beside_floor KEY EDIT QUALITY: R[KEY] the one-core import of $imp/EDIT, R[KEY-floor] the
# floor of the same images; medians of IMPORT_RUNS pairs.
import_beside_floor() {
  local key=$1 edit=$2 quality=$3 i floor_pid floor_cmd floor_times=() import_times=()
  for ((i = 0; i < IMPORT_RUNS; i++)); do
    # The generated catalogue: the import's copy is made again while the floor starts.
    floor_cmd=(taskset -c "$floor_core" "$import_helper" floor "$quality"
      "$data/big/texture.cache.hdr.rtc" "$imp/$edit")
    if ((cpus > 1)); then
      "${floor_cmd[@]}" >"$imp/floor.out" &
      floor_pid=$!
    else
      "${floor_cmd[@]}" >"$imp/floor.out"
    fi
    import_time "$key" 1 import_fresh_cache "$all" \
      taskset -c "$one_core" env MORVEXTEXTURE_THREADS=0 "$tool" --import="$imp/$edit" \
      --quality="$quality"
    if ((cpus > 1)); then wait "$floor_pid"; fi
    floor_times+=("$(cat "$imp/floor.out")")
    import_times+=("${R[$key]}")
  done
  R[$key-floor]=$(printf '%s\n' "${floor_times[@]}" | import_median)
  R[$key]=$(printf '%s\n' "${import_times[@]}" | import_median)
  echo "   $edit, $quality, 1 core: import ${R[$key]} s (${import_times[*]})," \
    "libsquish CompressImage ${R[$key-floor]} s (${floor_times[*]})" >&2
}
for quality in "${qualities[@]}"; do
  import_beside_floor "import-blocks-$quality-one" blocks "$quality"
  R[import-floor-$quality]=${R[import-blocks-$quality-one-floor]}
done
import_beside_floor import-channels-normal-one channels normal
R[import-blocks-one]=${R[import-blocks-normal-one]}
# Every block changed, on all cores, each quality: the time and the mean PSNR of the report.
for quality in fast normal best; do
  import_time "import-blocks-$quality-all" "$IMPORT_RUNS" import_fresh_cache "$all" \
    taskset -c "$all_cores" "$tool" --import="$imp/blocks" --quality=$quality
  read -r "R[import-psnr-$quality]" _ _ < <("$import_helper" psnr <"$imp/import-blocks-$quality-all.out")
  echo "   mean PSNR, $quality: ${R[import-psnr-$quality]} dB" >&2
done
R[import-blocks-all]=${R[import-blocks-normal-all]}

# Mip chains: the same textures with a chain to 1x1 on every one (big-chains) and on none
# (big-flat), imported from the same folder and exported to DDS. The repaint edit moves each
# pixel's colour by a few levels of its own, so that a block holds as many colours as a
# painting's, on all cores and on one (the first 100 textures); the blocks edit, whose top-level
# blocks keep the four colours of their decode (which cluster fit makes light work of) while the
# levels' means of four hold up to sixteen, on all cores.
log "mip chains: big-chains against big-flat ($IMPORT_RUNS runs)"
rm -rf "$imp/repaint" && cp -r "$imp/png" "$imp/repaint"
"$import_helper" edit repaint "$cache/texture.cache.hdr.rtc" "$imp/repaint"
import_profile_cache() {
  rm -rf "$cache" && mkdir -p "$cache"
  cp "$data/$1/texture.cache.hdr.rtc" "$data/$1/texture.cache.data.rtc" "$cache/"
}
for cores in one all; do
  if [ "$cores" = one ]; then on=(taskset -c "$one_core" env MORVEXTEXTURE_THREADS=0); else
    on=(taskset -c "$all_cores"); fi
  for chains in flat chains; do
    edits=(repaint)
    [ "$cores" = all ] && edits+=(blocks)
    # A repainted import of the whole profile takes a quarter of an hour on one core: there it
    # takes the first 100 textures, once (IMPORT_MIPS_ONE_CORE_RUNS).
    subset=() expect=$all runs=$IMPORT_RUNS
    if [ "$cores" = one ]; then
      runs=${IMPORT_MIPS_ONE_CORE_RUNS:-1}
      subset=(--match='world_*_000[0-9][0-9]_*')
      expect="^Imported: 100 replaced, 0 unchanged, 0 refused"
    fi
    for edit in "${edits[@]}"; do
      import_time "import-mips-$edit-$chains-$cores" "$runs" \
        "import_profile_cache big-$chains" "$expect" "${on[@]}" "$tool" --import="$imp/$edit" \
        "${subset[@]}"
    done
    import_time "dds-mips-$chains-$cores" "$IMPORT_RUNS" "rm -rf '$imp/dds'" "" \
      "${on[@]}" "$tool" -h "$data/big-$chains/texture.cache.hdr.rtc" \
      -d "$data/big-$chains/texture.cache.data.rtc" -a --format=dds --dir="$imp/dds"
  done
done
rm -rf "$imp"

# The rows of the summary table.
import_rows() {
  local r s label quality
  r() { printf '| %s | %s | %s | %s |\n' "$@"; }
  s() { awk -v a="$1" 'BEGIN {printf (a < 1 ? "%.3f s" : "%.2f s"), a}'; }
  q() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
  for cores in one all; do
    label="1 core"
    [ "$cores" = all ] && label="all $cpus cores"
    r "--import of the untouched PNG export, big profile ($count textures), $label" \
      "$(s "${R[import-unchanged-$cores]}")" \
      "the -a --format=png that made it $(s "${R[import-export-$cores]}")" \
      "$(q "${R[import-unchanged-$cores]}" "${R[import-export-$cores]}")"
  done
  r "--import, every texture one pixel changed, all $cpus cores" "$(s "${R[import-pixel-all]}")" \
    "the same on 1 core $(s "${R[import-pixel-one]}")" \
    "$(q "${R[import-pixel-all]}" "${R[import-pixel-one]}") (speed-up $(q "${R[import-pixel-one]}" "${R[import-pixel-all]}"))"
  for quality in fast normal best; do
    [ -n "${R[import-blocks-$quality-one]:-}" ] || continue
    r "--import --quality=$quality, every block changed, 1 core" \
      "$(s "${R[import-blocks-$quality-one]}")" \
      "libsquish CompressImage, 1 thread $(s "${R[import-floor-$quality]}")" \
      "$(q "${R[import-blocks-$quality-one]}" "${R[import-floor-$quality]}")"
  done
  r "--import, every block changed in all four channels (no DXT5 half kept), 1 core" \
    "$(s "${R[import-channels-normal-one]}")" \
    "libsquish CompressImage, 1 thread $(s "${R[import-channels-normal-one-floor]}")" \
    "$(q "${R[import-channels-normal-one]}" "${R[import-channels-normal-one-floor]}")"
  r "--import, every block changed, all $cpus cores" "$(s "${R[import-blocks-all]}")" \
    "the same on 1 core $(s "${R[import-blocks-one]}")" \
    "$(q "${R[import-blocks-all]}" "${R[import-blocks-one]}") (speed-up $(q "${R[import-blocks-one]}" "${R[import-blocks-all]}"))"
  for cores in one all; do
    label="1 core"
    [ "$cores" = all ] && label="all $cpus cores"
    for edit in repaint blocks; do
      [ -n "${R[import-mips-$edit-chains-$cores]:-}" ] || continue
      what="--import, $edit edit, a mip chain on every texture (big-chains), $label"
      [ "$cores" = one ] && what="$what, the first 100 textures"
      r "$what" \
        "$(s "${R[import-mips-$edit-chains-$cores]}")" \
        "the same without chains (big-flat) $(s "${R[import-mips-$edit-flat-$cores]}")" \
        "$(q "${R[import-mips-$edit-chains-$cores]}" "${R[import-mips-$edit-flat-$cores]}")"
    done
    r "-a --format=dds, a mip chain on every texture (big-chains), $label" \
      "$(s "${R[dds-mips-chains-$cores]}")" \
      "the same without chains (big-flat) $(s "${R[dds-mips-flat-$cores]}")" \
      "$(q "${R[dds-mips-chains-$cores]}" "${R[dds-mips-flat-$cores]}")"
  done
  for quality in fast normal best; do
    r "--import --quality=$quality, every block changed, all $cpus cores: time, mean PSNR" \
      "$(s "${R[import-blocks-$quality-all]}"), ${R[import-psnr-$quality]} dB" \
      "--quality=normal $(s "${R[import-blocks-normal-all]}"), ${R[import-psnr-normal]} dB" \
      "$(q "${R[import-blocks-$quality-all]}" "${R[import-blocks-normal-all]}")"
  done
}

if [ "$import_standalone" = 1 ]; then
  echo "| measurement | morvextexture | reference | ratio |"
  echo "| --- | --- | --- | --- |"
  import_rows
fi
