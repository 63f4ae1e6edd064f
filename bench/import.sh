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
imp=$work/import
if [ -d /dev/shm ] && (($(df -Pk /dev/shm | awk 'NR == 2 {print $4}') > 6 * 1024 * 1024)); then
  imp=/dev/shm/morvex-bench-import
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
    (cd "$cache" && exec /usr/bin/time -f '%U %S' -o "$imp/cpu.txt" "$@") >"$imp/$key.out" || {
      echo "failed: $* (status $?)" >&2
      exit 1
    }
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
rm -rf "$imp"

# The rows of the summary table.
import_rows() {
  local r s label quality cores peer name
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
