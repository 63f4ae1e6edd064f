#!/usr/bin/env bash
# The benchmark suite of morvextexture (not part of the test suite).
#
#   bench/run.sh            install what is missing, build build-bench/, generate the caches,
#                           measure, print the summary and write it to bench/scratch/summary.md
#   bench/run.sh --help     this text
#
# Environment: RUNS (default 5) timed runs per figure, the median is reported; PEER_RUNS
# (default 3) for the slow converters (Pillow, ImageMagick); BENCH_CPU (default 0) the core of
# the one-core runs, where the tool runs with MORVEXTEXTURE_THREADS=0; the runs on 2, 4 and 8
# cores take the cores from BENCH_CPU on.
#
# Every timed export writes into a folder made before its timing starts; the removal of the
# previous run's files, and a sync, come before that too. Ratios compare figures of this run.
#
# What it measures, on one core unless said:
#   - `morvextexture -a` against bench/floor.cpp (the same reads, inflation and file operations,
#     no decoding, nothing reallocated), against the floor's --plain mode (O_TRUNC + one
#     write instead of temp file + rename) and its --reopen mode (the data file opened for
#     every texture, as the tool's fetch does), for a big profile (>= 256 MiB of blocks, 64..2048 px)
#     and a small one (20,000 textures of 16..64 px), into an empty folder and over a previous run;
#     -a once more on 2, 4, 8 and all cores; every contender takes its turn in each round,
#     on the disk and, when it has room, on tmpfs;
#   - Pillow and ImageMagick converting the big profile's DDS files to TGA, against our -a;
#   - -a --format=png and --format=dds of the big profile on one core and on all, taking turns
#     with the TGA export, on tmpfs when it has room; against Pillow's DDS -> PNG (one process,
#     its default settings), and the total size of the PNG files against Pillow's;
#   - -a --format=dds of the big profile on all cores against the floor's inflate mode (every
#     payload inflated on all cores, nothing written) and against its write --dds mode (the same
#     DDS files written from all cores with no safety), and -a on all cores against the floor's
#     write mode (the same TGA files, so) and against one core, with user and system times;
#   - our DXT1/DXT5 block decoders against libsquish (bench/decode_bench.cpp), MB/s of output;
#   - the import's halving of mip levels against stb_image_resize's filters (bench/mip_bench.cpp),
#     PSNR against a Lanczos-3 reference and time a top-level pixel;
#   - -l on a million-entry catalogue against a floor writing the same lines, and loading it
#     against one read of the file (and one read with a plain parse into records);
#   - --import of the big profile (bench/import.sh): untouched, one pixel and every block changed
#     (in red and blue, and in all four channels), on one core and all, against the export and
#     libsquish's own CompressImage, and the mean PSNR of each --quality; every --quality on the
#     profile rotated and blurred (16 colours a block), on all cores and one, against ImageMagick's
#     DDS coder and nvcompress as processes on all cores and on one, each one's PSNR as this
#     tool's decoder sees it; --restore after an import, an import into free space against one
#     that appends, and --cache-out's compact copy against copy_file_range of the named payloads;
#   - the peak resident memory of -e on a 4096 x 4096 DXT5 texture against
#     PackedSize + UnpackedSize + 4*W*H, and of -l on a catalogue of one 300 MB name against the
#     catalogue's size.
#
# The generated data live in bench/scratch/data and are made again only when gen_cache.cpp
# changes. Inputs are warm in the page cache; every timed run starts after a sync, so the
# writeback of one run does not fall into the next.
set -euo pipefail

# It takes no arguments: --help (or -h) prints the text above; anything else is refused rather than
# ignored, as a run takes twenty minutes.
case "${1-}" in
  "") ;;
  -h | --help)
    sed -n '2,/^set -euo pipefail/{/^set /d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"
    exit 0
    ;;
  *)
    echo "usage: bench/run.sh [--help] (the settings are environment variables)" >&2
    exit 2
    ;;
esac

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$root/build-bench
work=$here/scratch
data=$work/data
out=$work/out
RUNS=${RUNS:-5}
PEER_RUNS=${PEER_RUNS:-3}
# Pillow comes from the system package, so the system interpreter is used.
python=/usr/bin/python3
# libsquish and ImageMagick parallelise with OpenMP, and -a runs a worker per core it may use:
# every contender is held to one core, and -a is measured once more on four.
cpus=$(nproc)  # read before OMP_NUM_THREADS is set: nproc obeys it
export OMP_NUM_THREADS=1 MAGICK_THREAD_LIMIT=1
one_core=${BENCH_CPU:-0}
cores_from() { echo "$one_core-$((one_core + $1 - 1))"; }  # N cores from BENCH_CPU on
started=$EPOCHREALTIME

log() { echo "== $*" >&2; }

# --- 1. packages and build -----------------------------------------------------------------
# What the tool's build needs (ISA-L, libdeflate, libpng, stb, libsquish among them), ImageMagick
# and Pillow come from the project's one installer; libspng (a PNG encoder png_bench weighs), GNU
# time (peak memory, CPU time), taskset and nvcompress (libnvtt-bin, an encoder the import is
# weighed against) are the bench's own.
"$root/scripts/install-deps.sh"
source "$root/scripts/apt.sh"
packages=(libspng-dev time util-linux libnvtt-bin)
install_missing "${packages[@]}"

log "building $(basename "$build")"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVEX_BENCH=ON -DBUILD_TESTING=OFF \
  >/dev/null
cmake --build "$build" -j4 >/dev/null
tool=$build/morvextexture
floor=$build/bench/morvex_bench_floor
decode=$build/bench/morvex_bench_decode
pngbench=$build/bench/morvex_bench_png
gen=$build/bench/morvex_bench_gen

# --- 2. data -------------------------------------------------------------------------------
mkdir -p "$work"  # a fresh clone has no bench/scratch: the generator makes only its last folder
stamp=$(sha256sum "$here/gen_cache.cpp" | cut -d' ' -f1)
if [ "$(cat "$data/.stamp" 2>/dev/null)" != "$stamp" ]; then
  log "generating the caches (4 threads)"
  rm -rf "$data" "$data.new"
  "$gen" "$data.new" >&2
  echo "$stamp" >"$data.new/.stamp"
  mv "$data.new" "$data"
else
  log "caches up to date"
fi

# --- 3. measurements -----------------------------------------------------------------------
declare -A R  # figure name -> median seconds (or other unit)

median() {
  sort -g | awk '{a[NR] = $1} END {
    if (NR % 2) print a[(NR + 1) / 2]; else printf "%.6f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

in_dir() {
  local dir=$1
  shift
  (cd "$dir" && exec "$@")
}

# bench KEY RUNS PREP CMD...: PREP (shell text, untimed), sync, then CMD timed with its standard
# output dropped; the median of the wall times goes to R[KEY].
bench() {
  local key=$1 runs=$2 prep=$3 i t0 t1 times=()
  shift 3
  for ((i = 0; i < runs; i++)); do
    eval "$prep"
    sync
    t0=$EPOCHREALTIME
    "$@" >/dev/null || { echo "failed: $*" >&2; exit 1; }
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}')")
  done
  R[$key]=$(printf '%s\n' "${times[@]}" | median)
  echo "   $key: ${R[$key]} s  (${times[*]})" >&2
}

# Every export must leave one file per entry (of the extension, .tga unless given) and no
# temporary file.
check_folder() {
  local dir=$1 want=$2 ext=${3:-tga} got temps
  got=$(find "$dir" -maxdepth 1 -name "*.$ext" | wc -l)
  temps=$(find "$dir" -maxdepth 1 -name '.*.tmp' | wc -l)
  if [ "$got" != "$want" ] || [ "$temps" != 0 ]; then
    echo "$dir: $got of $want files, $temps temporary files" >&2
    exit 1
  fi
}

# The -a contenders. Each round runs every one of them once into an empty folder and once over
# its previous files, so drift of the machine and of its disk's writeback hits all of them alike.
two_cores=$(cores_from 2)
four_cores=$(cores_from 4)
all_cores=0-$((cpus - 1))
# The tool on one core: pinned, and told to start no workers.
one=(env MORVEXTEXTURE_THREADS=0 taskset -c "$one_core")
contenders=(tool floor plain reopen tool2 tool4 toolall)
if ((cpus >= 8)); then
  eight_cores=$(cores_from 8)
  contenders+=(tool8)
fi
# The same runs once more on tmpfs, where no disk writeback blurs them, when it has room.
locations=(disk)
shm=/dev/shm/morvex-bench
if [ -d /dev/shm ] && (($(df -Pk /dev/shm | awk 'NR == 2 {print $4}') > 6 * 1024 * 1024)); then
  locations+=(tmpfs)
fi
declare -A COUNT PIXELS TIMES
for profile in big small; do
  hdr=$data/$profile/texture.cache.hdr.rtc
  COUNT[$profile]=$("$tool" -h "$hdr" -l | wc -l)
  PIXELS[$profile]=$("$tool" -h "$hdr" -l | awk -F', | - ' '{s += $2 * $3} END {printf "%d", s}')
done
for location in "${locations[@]}"; do
  base=$out
  [ "$location" = tmpfs ] && base=$shm
  for profile in big small; do
    hdr=$data/$profile/texture.cache.hdr.rtc
    dat=$data/$profile/texture.cache.data.rtc
    log "$location, $profile: ${COUNT[$profile]} textures, $((PIXELS[$profile] * 4 / 1000000)) MB of TGA"
    for ((round = 0; round < RUNS; round++)); do
      for prog in "${contenders[@]}"; do
        case $prog in
          tool) cmd=("${one[@]}" "$tool" -h "$hdr" -d "$dat" -a) ;;
          tool2) cmd=(taskset -c "$two_cores" "$tool" -h "$hdr" -d "$dat" -a) ;;
          tool4) cmd=(taskset -c "$four_cores" "$tool" -h "$hdr" -d "$dat" -a) ;;
          tool8) cmd=(taskset -c "$eight_cores" "$tool" -h "$hdr" -d "$dat" -a) ;;
          toolall) cmd=(taskset -c "$all_cores" "$tool" -h "$hdr" -d "$dat" -a) ;;
          floor) cmd=(taskset -c "$one_core" "$floor" export "$hdr" "$dat") ;;
          plain) cmd=(taskset -c "$one_core" "$floor" export --plain "$hdr" "$dat") ;;
          reopen) cmd=(taskset -c "$one_core" "$floor" export --reopen "$hdr" "$dat") ;;
        esac
        dir=$base/$profile-$prog
        for mode in empty over; do
          [ "$mode" = empty ] && { rm -rf "$dir"; mkdir -p "$dir"; }
          sync
          t0=$EPOCHREALTIME
          in_dir "$dir" "${cmd[@]}" >/dev/null || { echo "failed: ${cmd[*]}" >&2; exit 1; }
          t1=$EPOCHREALTIME
          key=$location-$profile-$prog-$mode
          TIMES[$key]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}') "
          check_folder "$dir" "${COUNT[$profile]}"
        done
      done
    done
    for prog in "${contenders[@]}"; do
      rm -rf "${base:?}/$profile-$prog"
      for mode in empty over; do
        key=$location-$profile-$prog-$mode
        R[$key]=$(printf '%s\n' ${TIMES[$key]} | median)
        echo "   $key: ${R[$key]} s  (${TIMES[$key]})" >&2
      done
    done
  done
done
rm -rf "$shm"

log "peers on the big profile's DDS files ($PEER_RUNS runs)"
dds=$data/big/dds
dir=$out/peer
pillow_script='
import os, sys
from PIL import Image
src, dst = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(src)):
    Image.open(os.path.join(src, name)).save(os.path.join(dst, name[:-4] + ".tga"))
'
bench big-pillow "$PEER_RUNS" "rm -rf '$dir'; mkdir -p '$dir'" \
  taskset -c "$one_core" "$python" -c "$pillow_script" "$dds" "$dir"
check_folder "$dir" "${COUNT[big]}"
bench big-magick "$PEER_RUNS" "rm -rf '$dir'; mkdir -p '$dir'" \
  taskset -c "$one_core" bash -c 'mogrify -path "$1" -format tga "$2"/*.dds' _ "$dir" "$dds"
check_folder "$dir" "${COUNT[big]}"

# The PNG and DDS targets are ratios to the TGA export: the six runs take turns round by round,
# into a folder emptied and made before each.
log "PNG, DDS and TGA exports of the big profile on one core and all ($RUNS rounds)"
hdr=$data/big/texture.cache.hdr.rtc
dat=$data/big/texture.cache.data.rtc
fast=$out
[ -n "${locations[1]:-}" ] && fast=$shm
formats=(tga png dds)
for ((round = 0; round < RUNS; round++)); do
  for format in "${formats[@]}"; do
    for cores in one all; do
      dir=$fast/$format-$cores
      cmd=(taskset -c "$all_cores" "$tool")
      [ "$cores" = one ] && cmd=("${one[@]}" "$tool")
      rm -rf "$dir"
      mkdir -p "$dir"
      sync
      t0=$EPOCHREALTIME
      "${cmd[@]}" -h "$hdr" -d "$dat" -a --format="$format" --dir="$dir" >/dev/null ||
        { echo "failed: ${cmd[*]} --format=$format" >&2; exit 1; }
      t1=$EPOCHREALTIME
      TIMES[big-$format-$cores]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}') "
      check_folder "$dir" "${COUNT[big]}" "$format"
    done
  done
done
for format in "${formats[@]}"; do
  for cores in one all; do
    rm -rf "${fast:?}/$format-$cores"
    R[big-$format-$cores]=$(printf '%s\n' ${TIMES[big-$format-$cores]} | median)
    echo "   big-$format-$cores: ${R[big-$format-$cores]} s  (${TIMES[big-$format-$cores]})" >&2
  done
done
file_bytes() { find "$1" -maxdepth 1 -name "*.$2" -printf '%s\n' | awk '{s += $1} END {print s}'; }
dir=$out/peer
rm -rf "$dir" && mkdir -p "$dir"
"$tool" -h "$hdr" -d "$dat" -a --format=png --dir="$dir" >/dev/null
png_bytes=$(file_bytes "$dir" png)
pillow_png='
import os, sys
from PIL import Image
src, dst = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(src)):
    Image.open(os.path.join(src, name)).save(os.path.join(dst, name[:-4] + ".png"))
'
bench big-pillow-png "$PEER_RUNS" "rm -rf '$dir'; mkdir -p '$dir'" \
  taskset -c "$one_core" "$python" -c "$pillow_png" "$dds" "$dir"
check_folder "$dir" "${COUNT[big]}" png
pillow_png_bytes=$(file_bytes "$dir" png)
rm -rf "$dir"


# DDS and TGA of the big profile on all cores against their floors: the floor's inflate mode (every
# payload inflated on all cores, nothing written) and its write modes (the same DDS and TGA files
# written from all cores with no safety at all), and TGA on one core (MORVEXTEXTURE_THREADS=0).
# The contenders take turns round by round, each into a folder made before the timing (on tmpfs
# where it has room) and removed after it; /usr/bin/time gives the user and system time of each.
cores_bench() {
  local hdr=$data/big/texture.cache.hdr.rtc dat=$data/big/texture.cache.data.rtc
  local base=$fast round prog cmd dir t0 t1 user sys
  declare -gA CTIMES CUSER CSYS
  log "DDS and TGA of the big profile against their floors ($RUNS rounds)"
  for ((round = 0; round < RUNS; round++)); do
    for prog in dds-all dds-floor dds-plain tga-all tga-floor tga-one; do
      case $prog in
        dds-all) cmd=(taskset -c "$all_cores" "$tool" -h "$hdr" -d "$dat" -a --format=dds) ;;
        dds-floor) cmd=(taskset -c "$all_cores" "$floor" inflate "$hdr" "$dat") ;;
        dds-plain) cmd=(taskset -c "$all_cores" "$floor" write --dds "$hdr" "$dat") ;;
        tga-all) cmd=(taskset -c "$all_cores" "$tool" -h "$hdr" -d "$dat" -a) ;;
        tga-floor) cmd=(taskset -c "$all_cores" "$floor" write "$hdr" "$dat") ;;
        tga-one) cmd=(env MORVEXTEXTURE_THREADS=0 taskset -c "$one_core" "$tool" -h "$hdr" -d "$dat" -a) ;;
      esac
      dir=$base/cores-$prog
      rm -rf "$dir"
      mkdir -p "$dir"
      sync
      t0=$EPOCHREALTIME
      in_dir "$dir" /usr/bin/time -o "$work/cores-time" -f "%U %S" "${cmd[@]}" >/dev/null ||
        { echo "failed: ${cmd[*]}" >&2; exit 1; }
      t1=$EPOCHREALTIME
      read -r user sys <"$work/cores-time"
      CTIMES[$prog]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}') "
      CUSER[$prog]+="$user "
      CSYS[$prog]+="$sys "
      case $prog in
        dds-all | dds-plain) check_folder "$dir" "${COUNT[big]}" dds ;;
        tga-*) check_folder "$dir" "${COUNT[big]}" ;;
      esac
      rm -rf "$dir"
    done
  done
  rm -f "$work/cores-time"
  for prog in dds-all dds-floor dds-plain tga-all tga-floor tga-one; do
    R[cores-$prog]=$(printf '%s\n' ${CTIMES[$prog]} | median)
    R[cores-$prog-user]=$(printf '%s\n' ${CUSER[$prog]} | median)
    R[cores-$prog-sys]=$(printf '%s\n' ${CSYS[$prog]} | median)
    echo "   cores-$prog: ${R[cores-$prog]} s, user ${R[cores-$prog-user]} s, system ${R[cores-$prog-sys]} s  (${CTIMES[$prog]})" >&2
  done
}
cores_bench
rm -rf "$shm"

log "block decoders"
declare -A DEC
while IFS=$'\t' read -r format decoder rate; do
  DEC[$format-$decoder]=$rate
  echo "   $format $decoder: $rate MB/s" >&2
done < <(taskset -c "$one_core" "$decode" "$data/blocks-dxt1.bin" "$data/blocks-dxt5.bin" \
  4096 4096 "$RUNS")

log "million-entry catalogue"
mhdr=$data/million/texture.cache.hdr.rtc
"$tool" -h "$mhdr" -l >"$out/list-tool.txt"
"$floor" list "$mhdr" >"$out/list-floor.txt"
if ! cmp -s "$out/list-tool.txt" "$out/list-floor.txt"; then
  echo "the floor's -l lines differ from the tool's" >&2
  exit 1
fi
rm -f "$out/list-tool.txt" "$out/list-floor.txt"
bench list-tool "$RUNS" ":" taskset -c "$one_core" "$tool" -h "$mhdr" -l
bench list-floor "$RUNS" ":" taskset -c "$one_core" "$floor" list "$mhdr"
bench load-tool "$RUNS" ":" taskset -c "$one_core" "$tool" -h "$mhdr" x
bench load-floor "$RUNS" ":" taskset -c "$one_core" "$floor" load "$mhdr"
bench read-floor "$RUNS" ":" taskset -c "$one_core" "$floor" read "$mhdr"

log "peak memory of -e on 4096 x 4096 DXT5"
huge=$data/huge
peak_kb() {
  local i values=()
  for ((i = 0; i < RUNS; i++)); do
    values+=("$(/usr/bin/time -v "$@" 2>&1 >/dev/null |
      awk -F': ' '/Maximum resident/ {print $2}')")
  done
  printf '%s\n' "${values[@]}" | median
}
mkdir -p "$out"
rss_export=$(peak_kb "$tool" -h "$huge/texture.cache.hdr.rtc" -d "$huge/texture.cache.data.rtc" \
  -e huge_4096 -o "$out/huge.tga")
rss_load=$(peak_kb "$tool" -h "$huge/texture.cache.hdr.rtc" x)
rm -f "$out/huge.tga"
# One name of 300 MB: -l must hand it to the console without copies.
long=$out/long.rtc
"$python" -c '
import struct, sys
n = 300 * 1000 * 1000
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<ii", 1, n)); f.write(b"n" * n)
    f.write(struct.pack("<HHHiBIII", 0x205, 4, 4, 1, 1, 0, 10, 8))
' "$long"
rss_long=$(peak_kb "$tool" -h "$long" -l)
long_kb=$(($(stat -c %s "$long") / 1024))
rm -f "$long"
packed=$(($(stat -c %s "$huge/texture.cache.data.rtc") - 2))
unpacked=$((4096 * 4096))
raster=$((4 * 4096 * 4096))
expected_kb=$(((packed + unpacked + raster) / 1024))
echo "   peak ${rss_export} KiB, baseline ${rss_load} KiB, buffers ${expected_kb} KiB" >&2

# --- import: bench/import.sh measures --import of the big profile (its rows: import_rows) ----
. "$here/import.sh"

# --- the halving of mip levels against stb_image_resize's filters (bench/mip_bench.cpp) ------
log "mip levels: the halving against stb_image_resize's filters"
mips_table=$(taskset -c "$one_core" "$build/bench/morvex_bench_mips" "$data/big")
echo "$mips_table" >&2

# --- 4. summary ----------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
ratio3() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }  # sizes near a mark
secs() { awk -v a="$1" 'BEGIN {printf (a < 1 ? "%.3f s" : "%.2f s"), a}'; }
rate() { awk -v a="$1" -v p="$2" 'BEGIN {printf "%.0f", 4 * p / a / 1e6}'; }
mib() { awk -v a="$1" 'BEGIN {printf "%.1f MiB", a / 1024}'; }
cpu=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
fs=$(df -PT "$work" | awk 'NR == 2 {print $2}')
mem=$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)
elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", b - a}')

summary=$work/summary.md
row() { printf '| %s | %s | %s | %s |\n' "$@"; }
{
  echo "# morvextexture benchmark"
  echo
  echo "Machine: $cpus CPUs ($cpu), $mem RAM, bench/scratch on $fs; kernel $(uname -r)."
  echo "Every figure is the median of $RUNS runs (Pillow, ImageMagick: $PEER_RUNS), each on one"
  echo "core (taskset -c $one_core, the tool with MORVEXTEXTURE_THREADS=0) unless the row names more;"
  echo "the -a runs of all contenders take turns round by round, and so do the TGA, PNG and DDS"
  echo "exports. Every timed export writes into a folder made before its timing. MB/s of decoding"
  echo "counts the 4-byte pixels made, of PNG encoding the RGBA bytes encoded."
  echo "Ratio = our cost / the reference's cost (above 1: we are slower or bigger)."
  echo
  row measurement morvextexture reference ratio
  row --- --- --- ---
  for location in "${locations[@]}"; do
    for profile in big small; do
      p=${PIXELS[$profile]}
      for mode in empty over; do
        k=$location-$profile
        t=${R[$k-tool-$mode]} f=${R[$k-floor-$mode]} q=${R[$k-plain-$mode]}
        o=${R[$k-reopen-$mode]}
        what="-a $profile (${COUNT[$profile]} textures, $((p * 4 / 1000000)) MB TGA) on $location"
        if [ "$mode" = empty ]; then what+=", empty folder"; else what+=", over the previous files"; fi
        row "$what" "$(secs "$t") ($(rate "$t" "$p") MB/s)" \
          "floor $(secs "$f") ($(rate "$f" "$p") MB/s)" "$(ratio "$t" "$f")"
        row "$what" "$(secs "$t")" "floor --plain $(secs "$q")" "$(ratio "$t" "$q")"
        row "price of safe replacement: floor / floor --plain, $profile on $location, $mode" "" \
          "$(secs "$f") / $(secs "$q")" "$(ratio "$f" "$q")"
        row "$what" "$(secs "$t")" "floor --reopen (the data file opened per texture) $(secs "$o")" \
          "$(ratio "$t" "$o")"
        row "price of opening the data file per texture: floor --reopen / floor, $profile on $location, $mode" \
          "" "$(secs "$o") / $(secs "$f")" "$(ratio "$o" "$f")"
        for n in 2 4 8 all; do
          m=${R[$k-tool$n-$mode]:-}
          [ -n "$m" ] || continue
          cores="$n cores"
          [ "$n" = all ] && cores="all $cpus cores"
          row "$what, $cores" "$(secs "$m") ($(rate "$m" "$p") MB/s)" \
            "the same on 1 core $(secs "$t")" "$(ratio "$m" "$t") (speed-up $(ratio "$t" "$m"))"
        done
      done
    done
  done
  t=${R[disk-big-tool-empty]} a=${R[disk-big-toolall-empty]}
  row "big DDS -> TGA, Pillow (one process, 1 core)" "$(secs "$t") (1 core)" \
    "$(secs "${R[big-pillow]}")" "$(ratio "$t" "${R[big-pillow]}")"
  row "big DDS -> TGA, Pillow (one process, 1 core)" "$(secs "$a") (all cores)" \
    "$(secs "${R[big-pillow]}")" "$(ratio "$a" "${R[big-pillow]}")"
  row "big DDS -> TGA, ImageMagick mogrify (1 core)" "$(secs "$t") (1 core)" \
    "$(secs "${R[big-magick]}")" "$(ratio "$t" "${R[big-magick]}")"
  for format in DXT1 DXT5; do
    for mine in morvex morvex-row; do
      ours=${DEC[$format-$mine]:-}
      [ -n "$ours" ] || continue
      how="Decode${format}Block"
      [ "$mine" = morvex-row ] && how="Decode${format}Blocks (a row a call)"
      for peer in squish-block squish-image; do
        name="libsquish Decompress per block"
        [ "$peer" = squish-image ] && name="libsquish DecompressImage"
        theirs=${DEC[$format-$peer]}
        row "$format decode 4096x4096, $how" "$ours MB/s" "$name $theirs MB/s" \
          "$(ratio "$theirs" "$ours")"
      done
    done
  done
  row "-l, 1,000,000 entries, to /dev/null" "$(secs "${R[list-tool]}")" \
    "floor, one write a line $(secs "${R[list-floor]}")" \
    "$(ratio "${R[list-tool]}" "${R[list-floor]}")"
  row "catalogue load alone, 1,000,000 entries ($(($(stat -c %s "$mhdr") / 1000000)) MB)" \
    "$(secs "${R[load-tool]}")" "one read of the file and a plain parse (a string and a vector an entry) $(secs "${R[load-floor]}")" \
    "$(ratio "${R[load-tool]}" "${R[load-floor]}")"
  row "catalogue load alone, 1,000,000 entries" "$(secs "${R[load-tool]}")" \
    "one read of the file, nothing parsed $(secs "${R[read-floor]}")" \
    "$(ratio "${R[load-tool]}" "${R[read-floor]}")"
  row "peak RSS, -e 4096x4096 DXT5" "$(mib "$rss_export")" \
    "Packed+Unpacked+4WH $(mib "$expected_kb")" "$(ratio "$rss_export" "$expected_kb")"
  row "peak RSS above a load-only run ($(mib "$rss_load"))" "$(mib $((rss_export - rss_load)))" \
    "$(mib "$expected_kb")" "$(ratio $((rss_export - rss_load)) "$expected_kb")"
  row "peak RSS, -l of one 300 MB name" "$(mib "$rss_long")" "the catalogue $(mib "$long_kb")" \
    "$(ratio "$rss_long" "$long_kb")"
  for cores in one all; do
    label="1 core"
    [ "$cores" = all ] && label="all $cpus cores"
    row "-a --format=png, big profile, $label" "$(secs "${R[big-png-$cores]}")" \
      "-a (TGA) $(secs "${R[big-tga-$cores]}")" "$(ratio "${R[big-png-$cores]}" "${R[big-tga-$cores]}")"
    row "-a --format=dds, big profile, $label" "$(secs "${R[big-dds-$cores]}")" \
      "-a (TGA) $(secs "${R[big-tga-$cores]}")" "$(ratio "${R[big-dds-$cores]}" "${R[big-tga-$cores]}")"
  done
  for format in tga png dds; do
    row "-a --format=$format, big profile, speed-up on all $cpus cores" \
      "$(secs "${R[big-$format-all]}")" "1 core $(secs "${R[big-$format-one]}")" \
      "$(ratio "${R[big-$format-one]}" "${R[big-$format-all]}")"
  done
  row "big DDS -> PNG, Pillow (one process, default settings, 1 core)" \
    "$(secs "${R[big-png-one]}") (1 core)" "$(secs "${R[big-pillow-png]}")" \
    "$(ratio "${R[big-png-one]}" "${R[big-pillow-png]}")"
  row "total size of the big profile's PNG files" "$((png_bytes / 1000000)) MB" \
    "Pillow's $((pillow_png_bytes / 1000000)) MB" "$(ratio3 "$png_bytes" "$pillow_png_bytes")"
  # DDS and TGA on all cores against their floors.
  cores_row() {
    local what=$1 ours=$2 theirs=$3 label=$4
    row "$what" "$(secs "${R[cores-$ours]}") (user $(secs "${R[cores-$ours-user]}") + system $(secs "${R[cores-$ours-sys]}"))" \
      "$label $(secs "${R[cores-$theirs]}") (user $(secs "${R[cores-$theirs-user]}") + system $(secs "${R[cores-$theirs-sys]}"))" \
      "$(ratio "${R[cores-$ours]}" "${R[cores-$theirs]}")"
  }
  cores_row "-a --format=dds, big profile, all $cpus cores" dds-all dds-floor \
    "floor: every payload inflated on all cores, nothing written"
  cores_row "-a --format=dds, big profile, all $cpus cores" dds-all dds-plain \
    "floor: the same files written from all cores with no safety"
  cores_row "-a (TGA), big profile, all $cpus cores" tga-all tga-floor \
    "floor: the same files written from all cores with no safety"
  cores_row "-a (TGA), big profile, all $cpus cores" tga-all tga-one \
    "the same on 1 core (MORVEXTEXTURE_THREADS=0)"
  row "user + system time of -a (TGA), all $cpus cores / 1 core" "" "" \
    "$(awk -v a="${R[cores-tga-all-user]}" -v b="${R[cores-tga-all-sys]}" \
      -v c="${R[cores-tga-one-user]}" -v d="${R[cores-tga-one-sys]}" 'BEGIN {printf "%.2f", (a + b) / (c + d)}')"
  import_rows
  echo
  echo "Mip levels, each made from the level above (or from the top level) on 1 core, the PSNR of"
  echo "every level against a Lanczos-3 reference made from the top level (premultiplied):"
  echo
  echo '```'
  echo "$mips_table"
  echo '```'
  echo
  echo "Floor: the same pread, inflate and file operations, no block decoding, buffers and"
  echo "descriptors reused. MB/s of -a counts the TGA bytes written. Whole run: ${elapsed} s."
} >"$summary"
cat "$summary"
