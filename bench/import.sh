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
#   - --restore after an import of every texture; an import on all cores that puts every payload
#     into free space (three rounds before it left the room) against the same import appending
#     to a fresh cache, taking turns, both of the four-channel edit at --quality=fast (nothing of
#     the old payload is kept, so both write the same payloads); --cache-out of an import that
#     changes nothing (the compact copy alone) against copying the same payloads with
#     copy_file_range (morvex_bench_import copy-named).
#   - mip chains: the import of every texture repainted (and, on all cores, changed in every block)
#     into the textures with a chain on every one (big-chains) against the same without (big-flat),
#     and -a --format=dds of both, on one core and on all.
#   - the pictures rotated and blurred (morvex_bench_import edit rotate: every block 16 colours, as
#     a repainting gives), every --quality on all cores and on one (best on one core only with
#     IMPORT_BEST_ONE_CORE=1), against two other encoders of the same PNG files into DDS (the
#     texture's format, no mip levels): ImageMagick's DDS coder (convert -define
#     dds:compression=dxt1|dxt5) and nvcompress (NVIDIA Texture Tools 2.0, -bc1a|-bc3), each as
#     one process a texture on all cores (xargs -P) and on one; wall and CPU time (GNU time), and
#     the mean PSNR as the import reports its own, their DDS decoded by this tool's decoder
#     (morvex_bench_import peer-psnr). A level's encode is EncodeBlocks on a smaller picture, so
#     mip levels fit the same rows once the import writes them.
# IMPORT_RUNS (default PEER_RUNS, else 3) timed runs per figure, the median reported.
# IMPORT_PARTS=undo, run alone, measures only the last three.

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
  source "$root/scripts/apt.sh"
  install_missing time util-linux imagemagick libnvtt-bin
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
# cache's folder; its last line must match EXPECT (unless empty); the median to R[KEY], the median of its user +
# system time to R[KEY-cpu], the last report to $imp/KEY.out.
import_time() {
  local key=$1 runs=$2 prep=$3 expect=$4 i t0 t1 times=() cpu=()
  shift 4
  for ((i = 0; i < runs; i++)); do
    eval "$prep"
    sync
    t0=$EPOCHREALTIME
    local status=0
    (cd "$cache" && exec /usr/bin/time -f '%U %S' -o "$imp/cpu.txt" "$@") >"$imp/$key.out" ||
      status=$?
    # An import that uses no image ends with 1 (IMPORT_NO_IMAGE=1 says that one is expected).
    if [ "$status" -ne 0 ] && [ "$status" -ne "${IMPORT_NO_IMAGE:-0}" ]; then
      echo "failed: $* (status $status)" >&2
      exit 1
    fi
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}')")
    cpu+=("$(awk '{printf "%.3f", $1 + $2}' "$imp/cpu.txt")")
  done
  if [ -n "$expect" ] && ! tail -n 1 "$imp/$key.out" | grep -Eq "$expect"; then
    echo "$key: unexpected report end: $(tail -n 1 "$imp/$key.out")" >&2
    exit 1
  fi
  R[$key]=$(printf '%s\n' "${times[@]}" | import_median)
  R[$key-cpu]=$(printf '%s\n' "${cpu[@]}" | import_median)
  echo "   $key: ${R[$key]} s, CPU ${R[$key-cpu]} s  (${times[*]})" >&2
}

import_main() {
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

# The rotated and blurred pictures: every --quality, and the two other encoders of the same files.
rm -rf "$imp/rotate" && cp -r "$imp/png" "$imp/rotate"
"$import_helper" edit rotate "$cache/texture.cache.hdr.rtc" "$imp/rotate"
"$import_helper" formats "$cache/texture.cache.hdr.rtc" >"$imp/formats.txt"
rotate_qualities=(fast normal)
[ "${IMPORT_BEST_ONE_CORE:-0}" = 1 ] && rotate_qualities+=(best)
for cores in all one; do
  if [ "$cores" = one ]; then on=(taskset -c "$one_core" env MORVEXTEXTURE_THREADS=0); else
    on=(taskset -c "$all_cores"); fi
  for quality in fast normal best; do
    [ "$cores" = one ] && [[ ! " ${rotate_qualities[*]} " =~ " $quality " ]] && continue
    import_time "rotate-$quality-$cores" "$IMPORT_RUNS" import_fresh_cache "$all" \
      "${on[@]}" "$tool" --import="$imp/rotate" --quality=$quality
    read -r "R[rotate-$quality-$cores-psnr]" _ _ < <("$import_helper" psnr <"$imp/rotate-$quality-$cores.out")
    echo "   mean PSNR, $quality: ${R[rotate-$quality-$cores-psnr]} dB" >&2
  done
done
# One process a texture, as xargs hands out the lines of formats.txt ("dxt1 NAME").
peer_magick() {
  convert "$peer_in/$2.png" -define "dds:compression=$1" -define dds:mipmaps=0 "$peer_out/$2.dds"
}
peer_nvcompress() {
  local format=-bc3
  [ "$1" = dxt1 ] && format=-bc1a  # DXT1 with its transparent pixels, as the import makes them
  nvcompress -nocuda -nomips "$format" "$peer_in/$2.png" "$peer_out/$2.dds" >/dev/null 2>&1
}
export -f peer_magick peer_nvcompress
export peer_in=$imp/rotate
for peer in magick nvcompress; do
  export peer_out=$imp/peer-$peer
  for cores in all one; do
    if [ "$cores" = one ]; then on=(taskset -c "$one_core"); procs=1; else
      on=(taskset -c "$all_cores"); procs=$cpus; fi
    import_time "peer-$peer-$cores" "$IMPORT_RUNS" "rm -rf '$peer_out'; mkdir -p '$peer_out'" "" \
      "${on[@]}" xargs -a "$imp/formats.txt" -P "$procs" -n 2 bash -c "peer_$peer \"\$@\"" _
    read -r "R[peer-$peer-psnr]" done_count missing < <("$import_helper" peer-psnr \
      "$cache/texture.cache.hdr.rtc" "$imp/rotate" "$peer_out")
    if [ "$missing" != 0 ]; then
      echo "peer $peer: $missing of $((done_count + missing)) files missing" >&2
      exit 1
    fi
    echo "   $peer: mean PSNR ${R[peer-$peer-psnr]} dB" >&2
  done
done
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
}

# The undo, the reuse of free space and the compact copy.
import_undo() {
  log "restore, reuse and compact copy ($IMPORT_RUNS runs)"
  mkdir -p "$imp"
  import_fresh_cache
  count=$("$tool" -h "$cache/texture.cache.hdr.rtc" -l | wc -l)
  local replaced="^Imported: $count replaced, 0 unchanged, 0 refused" i size
  local fast=(taskset -c "$all_cores" "$tool" --quality=fast)
  [ -d "$imp/png" ] || (cd "$cache" && "$tool" -a --format=png --dir="$imp/png" >/dev/null)
  for edit in pixel blocks channels; do
    [ -d "$imp/$edit" ] && continue
    cp -r "$imp/png" "$imp/$edit"
    "$import_helper" edit "$edit" "$cache/texture.cache.hdr.rtc" "$imp/$edit"
  done
  import_time undo-restore "$IMPORT_RUNS" \
    "import_fresh_cache; (cd '$cache' && ${fast[*]} --import='$imp/pixel' >/dev/null)" \
    "^Restored: " "$tool" --restore
  cmp -s "$cache/texture.cache.data.rtc" "$data/big/texture.cache.data.rtc" || {
    echo "the restore did not give the original data file" >&2
    exit 1
  }
  # Three rounds leave the first one's payloads free; the fourth writes the same payloads again.
  undo_rounds() {
    import_fresh_cache
    for edit in channels pixel blocks; do
      (cd "$cache" && "${fast[@]}" --import="$imp/$edit" >/dev/null)
    done
    size=$(stat -c %s "$cache/texture.cache.data.rtc")
  }
  local append_times=() reuse_times=()
  for ((i = 0; i < IMPORT_RUNS; i++)); do
    import_time undo-append 1 import_fresh_cache "$replaced" "${fast[@]}" --import="$imp/channels"
    append_times+=("${R[undo-append]}")
    import_time undo-reuse 1 undo_rounds "$replaced" "${fast[@]}" --import="$imp/channels"
    reuse_times+=("${R[undo-reuse]}")
    (($(stat -c %s "$cache/texture.cache.data.rtc") <= size)) || {
      echo "the import into free space grew the data file" >&2
      exit 1
    }
  done
  R[undo-append]=$(printf '%s\n' "${append_times[@]}" | import_median)
  R[undo-reuse]=$(printf '%s\n' "${reuse_times[@]}" | import_median)
  echo "   into free space ${R[undo-reuse]} s (${reuse_times[*]}), appended ${R[undo-append]} s" \
    "(${append_times[*]})" >&2
  # The growth bound: every texture imported again and again, three edits in turn.
  import_fresh_cache
  local original live growth=0 round edits=(channels pixel blocks)
  original=$(stat -c %s "$cache/texture.cache.data.rtc")
  for ((round = 0; round < 9; round++)); do
    (cd "$cache" && "${fast[@]}" --import="$imp/${edits[round % 3]}" >/dev/null)
    size=$(stat -c %s "$cache/texture.cache.data.rtc")
    live=$("$tool" -h "$cache/texture.cache.hdr.rtc" -l --json |
      grep -o '"fragments":\[{"offset":[0-9]*,"packed_size":[0-9]*' |
      awk -F: '{s += $NF + 2} END {print s}')
    growth=$(awk -v g="$growth" -v s="$size" -v o="$original" -v l="$live" \
      'BEGIN {r = (s - o) / l; print (r > g ? r : g)}')
  done
  R[undo-original-mb]=$((original / 1000000))
  R[undo-live-mb]=$((live / 1000000))
  R[undo-growth]=$(awk -v g="$growth" 'BEGIN {printf "%.2f", g}')
  echo "   9 rounds: at most the original + ${R[undo-growth]} x the live payloads" >&2
  # The compact copy alone: an import of a folder without images, beneath a new folder; and the
  # same import in place, which writes nothing, for what the import costs without the copy.
  import_fresh_cache
  mkdir -p "$imp/none"
  IMPORT_NO_IMAGE=1 import_time undo-noop "$IMPORT_RUNS" ":" \
    "^Imported: 0 replaced, 0 unchanged, 0 refused" "$tool" --import="$imp/none"
  IMPORT_NO_IMAGE=1 import_time undo-cache-out "$IMPORT_RUNS" "rm -rf '$imp/out'" \
    "^Imported: 0 replaced, 0 unchanged, 0 refused" "$tool" --import="$imp/none" \
    --cache-out="$imp/out"
  local copy_times=()
  for ((i = 0; i < IMPORT_RUNS; i++)); do
    rm -f "$imp/named"
    sync
    copy_times+=("$("$import_helper" copy-named "$cache/texture.cache.hdr.rtc" \
      "$cache/texture.cache.data.rtc" "$imp/named")")
  done
  R[undo-copy-named]=$(printf '%s\n' "${copy_times[@]}" | import_median)
  R[undo-compact-mb]=$(($(stat -c %s "$imp/out/texture.cache.data.rtc") / 1000000))
  [ "$(stat -c %s "$imp/named")" = "$(stat -c %s "$imp/out/texture.cache.data.rtc")" ] || {
    echo "the compact copy is not the named payloads' size" >&2
    exit 1
  }
  echo "   copy_file_range of the named payloads ${R[undo-copy-named]} s (${copy_times[*]})" >&2
}

[ "${IMPORT_PARTS:-all}" = undo ] || import_main
import_undo
rm -rf "$imp"

# The rows of the summary table.
import_rows() {
  local r s label quality cores peer name
  r() { printf '| %s | %s | %s | %s |\n' "$@"; }
  s() { awk -v a="$1" 'BEGIN {printf (a < 1 ? "%.3f s" : "%.2f s"), a}'; }
  q() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
  if [ -n "${R[import-pixel-all]:-}" ]; then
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
  for cores in all one; do
    label="all $cpus cores"
    [ "$cores" = one ] && label="1 core"
    for quality in fast normal best; do
      [ -n "${R[rotate-$quality-$cores]:-}" ] || continue
      r "--import --quality=$quality, pictures rotated and blurred, $label: wall, CPU, mean PSNR" \
        "$(s "${R[rotate-$quality-$cores]}"), $(s "${R[rotate-$quality-$cores-cpu]}"), ${R[rotate-$quality-$cores-psnr]} dB" \
        "--quality=fast $(s "${R[rotate-fast-$cores]}"), $(s "${R[rotate-fast-$cores-cpu]}"), ${R[rotate-fast-$cores-psnr]} dB" \
        "$(q "${R[rotate-$quality-$cores]}" "${R[rotate-fast-$cores]}") / $(q "${R[rotate-$quality-$cores-cpu]}" "${R[rotate-fast-$cores-cpu]}")"
    done
    for peer in magick nvcompress; do
      name="ImageMagick's DDS coder"
      [ "$peer" = nvcompress ] && name="nvcompress"
      label="$cpus processes"
      [ "$cores" = one ] && label="1 core"
      r "the same pictures: --import (normal) against $name, $label: wall, CPU, mean PSNR" \
        "$(s "${R[rotate-normal-$cores]}"), $(s "${R[rotate-normal-$cores-cpu]}"), ${R[rotate-normal-$cores-psnr]} dB" \
        "$(s "${R[peer-$peer-$cores]}"), $(s "${R[peer-$peer-$cores-cpu]}"), ${R[peer-$peer-psnr]} dB" \
        "$(q "${R[rotate-normal-$cores]}" "${R[peer-$peer-$cores]}") / $(q "${R[rotate-normal-$cores-cpu]}" "${R[peer-$peer-$cores-cpu]}")"
    done
  done
  for quality in fast normal best; do
    [ -n "${R[import-blocks-$quality-all]:-}" ] || continue
    r "--import --quality=$quality, every block changed, all $cpus cores: time, mean PSNR" \
      "$(s "${R[import-blocks-$quality-all]}"), ${R[import-psnr-$quality]} dB" \
      "--quality=normal $(s "${R[import-blocks-normal-all]}"), ${R[import-psnr-normal]} dB" \
      "$(q "${R[import-blocks-$quality-all]}" "${R[import-blocks-normal-all]}")"
  done
  fi
  r "--restore of the big profile after an import of every texture" "$(s "${R[undo-restore]}")" \
    "" ""
  r "--import --quality=fast, all four channels changed, all $cpus cores, every payload into free space" \
    "$(s "${R[undo-reuse]}")" "the same appended to a fresh cache $(s "${R[undo-append]}")" \
    "$(q "${R[undo-reuse]}" "${R[undo-append]}")"
  r "--cache-out of an import that changes nothing: the compact copy (${R[undo-compact-mb]} MB)" \
    "$(s "${R[undo-cache-out]}")" \
    "copy_file_range of the named payloads $(s "${R[undo-copy-named]}")" \
    "$(q "${R[undo-cache-out]}" "${R[undo-copy-named]}")"
  r "the same, less the import in place that writes nothing ($(s "${R[undo-noop]}"))" \
    "$(s "$(awk -v a="${R[undo-cache-out]}" -v b="${R[undo-noop]}" 'BEGIN {print a - b}')")" \
    "copy_file_range of the named payloads $(s "${R[undo-copy-named]}")" \
    "$(awk -v a="${R[undo-cache-out]}" -v b="${R[undo-noop]}" -v c="${R[undo-copy-named]}" \
      'BEGIN {printf "%.2f", (a - b) / c}')"
  r "the data file after 9 rounds of every texture (${R[undo-original-mb]} MB, live ${R[undo-live-mb]} MB)" \
    "at most the original + ${R[undo-growth]} x the live payloads" "the bound: 4 x" ""
}

if [ "$import_standalone" = 1 ]; then
  echo "| measurement | morvextexture | reference | ratio |"
  echo "| --- | --- | --- | --- |"
  import_rows
fi
