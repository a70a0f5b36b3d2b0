#!/usr/bin/env bash
# Checks the Windows codec programs that scripts/win64-codecs builds:
#
#   tools/win64/check-codecs.sh [--all] [DIR]
#
# DIR is the folder holding the seven .exe files (by default the one
# scripts/win64-codecs names). First qsort_merge (tools/win64/qsort_merge.h)
# is checked against glibc's qsort on this machine. Then, for each program:
#   - it imports no DLL beyond Windows's own;
#   - under Wine (scripts/wine-run) it reports the same version as the Linux
#     program of the tool folder;
#   - on a camera JPEG, PNGs and GIFs of the shared corpus, with the command
#     lines of src/img/codecs.cc and Windows paths (Z:\...), it writes the
#     same bytes as the Linux program, also with file names that hold a space
#     and characters beyond any ANSI code page. All seven are deterministic: the same
#     input and arguments give the same bytes on every run and thread count.
#     --all runs every camera JPEG, PNG and GIF of the corpus (but the
#     PngSuite) through every program that takes it, which takes minutes.
# The Linux programs are those tools/codec_programs.cmake copies: Debian's and
# mozjpeg's cjpeg of tools/setup_mozjpeg.sh. WINEPREFIX picks the Wine prefix
# (scripts/wine-run's default otherwise); CORPUS_DIR the corpus.
#
# Ends with "N passed, N failed" and exits non-zero when a check failed.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
all=
if [[ "${1:-}" == --all ]]; then
  all=1
  shift
fi
dir=${1:-$("$root/scripts/win64-codecs" --dir)}
corpus=${CORPUS_DIR:-$root/../shared/corpus}
cache_root=${IMGSVC_CACHE_DIR:-/var/cache/imgsvc}
mozjpeg_version=$(sed -n 's/^VERSION=//p' "$root/tools/setup_mozjpeg.sh")
wine_run=$root/scripts/wine-run
objdump=x86_64-w64-mingw32-objdump

# Windows program -> Linux program
declare -A linux=(
  [cjpeg-mod]=$cache_root/mozjpeg-$mozjpeg_version/cjpeg
  [pngquant-mod]=/usr/bin/pngquant
  [advdef]=/usr/bin/advdef
  [advpng]=/usr/bin/advpng
  [gifsicle]=/usr/bin/gifsicle
  [cwebp]=/usr/bin/cwebp
  [gif2webp]=/usr/bin/gif2webp
)
programs=(cjpeg-mod pngquant-mod advdef advpng gifsicle cwebp gif2webp)

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok    $*"; }
fail() { failed=$((failed + 1)); echo "FAIL  $*"; }

for p in "${programs[@]}"; do
  [[ -x "${linux[$p]}" ]] || { echo "check-codecs: ${linux[$p]} missing (run scripts/setup)" >&2; exit 2; }
  [[ -f "$dir/$p.exe" ]] || { echo "check-codecs: $dir/$p.exe missing (run scripts/win64-codecs)" >&2; exit 2; }
done
[[ -d "$corpus" ]] || { echo "check-codecs: no corpus at $corpus" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The Windows path of a file, as Wine maps the root to Z:.
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

# Runs the Windows program $1 with the rest as arguments, in $dir.
win() {
  local p=$1
  shift
  (cd "$dir" && "$wine_run" "$p.exe" "$@")
}

# --- Sorting -------------------------------------------------------------------

if cc -O2 -Wall -I"$root/tools/win64" "$root/tools/win64/qsort_merge_test.c" \
     "$root/tools/win64/qsort_merge.c" -o "$work/qsort_merge_test" &&
   "$work/qsort_merge_test" >"$work/qsort.log"; then
  pass "$(sed -n 's/^ok *//p' "$work/qsort.log")"
else
  cat "$work/qsort.log" 2>/dev/null
  fail "qsort_merge orders unlike glibc's qsort"
fi

# --- Imports -------------------------------------------------------------------

# Windows's own DLLs, which every Windows has (lower case).
system_dlls=" kernel32.dll msvcrt.dll shell32.dll user32.dll advapi32.dll ws2_32.dll ole32.dll "
for p in "${programs[@]}"; do
  foreign=()
  while read -r dll; do
    [[ "$system_dlls" == *" ${dll,,} "* ]] || foreign+=("$dll")
  done < <("$objdump" -p "$dir/$p.exe" | sed -n 's/.*DLL Name: //p')
  if ((${#foreign[@]})); then
    fail "$p.exe imports ${foreign[*]}"
  else
    pass "$p.exe imports only Windows's DLLs"
  fi
done

# --- Versions ------------------------------------------------------------------

declare -A version_flag=([cjpeg-mod]=-version [cwebp]=-version [gif2webp]=-version)
for p in "${programs[@]}"; do
  flag=${version_flag[$p]:---version}
  # cjpeg prints its build date too, which differs between builds.
  want=$("${linux[$p]}" "$flag" 2>&1 | sed 's/ (build [0-9]*)//') || true
  got=$(win "$p" "$flag" 2>&1 | tr -d '\r' | sed 's/ (build [0-9]*)//') || true
  if [[ -n "$want" && "$got" == "$want" ]]; then
    pass "$p $flag: $(head -n 1 <<<"$got")"
  else
    fail "$p $flag: got '$got', Linux says '$want'"
  fi
done

# --- Outputs -------------------------------------------------------------------

jpeg=$corpus/jpeg/small_canon_ixus_640x480.jpg
png_plain=$corpus/png/screenshot_1628x962_rgb_nochunks.png
png_palette=$corpus/png/chart_744x397_palette_trns_srgb.png
png_icc=$corpus/png/photo_640x513_rgba_iccp_exif.png
gif_anim=$corpus/gif/anim_300x300_11f_localpal_2484colours.gif
gif_still=$corpus/gif/still_500x375_photo.gif

# Each case: name | program | input | how the output comes | arguments.
# In the arguments IN and OUT stand for the input and output files. The
# output comes on standard output ("stdout"), in OUT ("file") or over the
# input ("inplace", which starts from a copy of the input). Cases named
# "... file name" name their files "é 漢字.*".
cjpeg_args="-optimize -quant-baseline -quality 67 -sample 1x1 -quant-table 3 IN"
pngquant_args="IN --output=OUT --quality=10-98 -f --strip"
cases=(
  "cjpeg quality 67|cjpeg-mod|$jpeg|stdout|$cjpeg_args"
  "cjpeg quality 40|cjpeg-mod|$jpeg|stdout|-optimize -quant-baseline -quality 40 -sample 1x1 -quant-table 3 IN"
  "cjpeg from PNG|cjpeg-mod|$png_plain|stdout|$cjpeg_args"
  "pngquant screenshot|pngquant-mod|$png_plain|file|$pngquant_args"
  "pngquant alpha+ICC photo|pngquant-mod|$png_icc|file|$pngquant_args"
  "pngquant quality too low|pngquant-mod|$png_icc|file|IN --output=OUT --quality=99-100 -f --strip"
  "advpng|advpng|$png_palette|inplace|-z -3 IN"
  "advdef|advdef|$png_icc|inplace|-z -3 IN"
  "gifsicle lossy to file|gifsicle|$gif_anim|file|-O5 --lossy=30 -o OUT IN"
  "gifsicle lossy to stdout|gifsicle|$gif_still|stdout|-O5 --lossy=30 IN"
  "gifsicle resize|gifsicle|$gif_anim|file|-O5 --lossy=30 -o OUT --resize=150x150 IN"
  "cwebp JPEG|cwebp|$jpeg|file|-o OUT -- IN"
  "cwebp PNG lossless|cwebp|$png_icc|file|-lossless -o OUT -- IN"
  "gif2webp lossy|gif2webp|$gif_anim|file|-lossy -o OUT -- IN"
  "gif2webp lossless|gif2webp|$gif_still|file|-o OUT -- IN"
  "cjpeg Unicode file name|cjpeg-mod|$jpeg|stdout|$cjpeg_args"
  "pngquant Unicode file name|pngquant-mod|$png_plain|file|$pngquant_args"
  "advpng Unicode file name|advpng|$png_palette|inplace|-z -3 IN"
  "advdef Unicode file name|advdef|$png_icc|inplace|-z -3 IN"
  "gifsicle Unicode file name|gifsicle|$gif_still|file|-O5 --lossy=30 -o OUT IN"
  "cwebp Unicode file name|cwebp|$jpeg|file|-o OUT -- IN"
  "gif2webp Unicode file name|gif2webp|$gif_still|file|-o OUT -- IN"
)

if [[ -n "$all" ]]; then
  for f in "$corpus"/jpeg/*.jpg; do
    b=$(basename "$f")
    cases+=("cjpeg $b|cjpeg-mod|$f|stdout|$cjpeg_args"
            "cwebp $b|cwebp|$f|file|-o OUT -- IN")
  done
  for f in "$corpus"/png/*.png; do
    b=$(basename "$f")
    cases+=("pngquant $b|pngquant-mod|$f|file|$pngquant_args"
            "advpng $b|advpng|$f|inplace|-z -3 IN"
            "advdef $b|advdef|$f|inplace|-z -3 IN"
            "cwebp $b|cwebp|$f|file|-o OUT -- IN"
            "cwebp -lossless $b|cwebp|$f|file|-lossless -o OUT -- IN")
  done
  for f in "$corpus"/gif/*.gif; do
    b=$(basename "$f")
    cases+=("gifsicle $b|gifsicle|$f|file|-O5 --lossy=30 -o OUT IN"
            "gifsicle resize $b|gifsicle|$f|file|-O5 --lossy=30 -o OUT --resize=120x90 IN"
            "gif2webp $b|gif2webp|$f|file|-o OUT -- IN"
            "gif2webp -lossy $b|gif2webp|$f|file|-lossy -o OUT -- IN")
  done
fi

# Runs one side of a case in folder $3 ("linux" or "windows"), naming its
# files $7.*; prints the output file.
run_side() {
  local side=$1 program=$2 folder=$3 input=$4 how=$5 args=$6 stem=$7
  mkdir -p "$folder"
  local in=$folder/$stem.${input##*.} out=$folder/$stem.out
  cp "$input" "$in"
  chmod u+w "$in"
  local argv=() a
  for a in $args; do
    case "$a" in
      IN) a=$in ;;
      OUT) a=$out ;;
      --output=OUT) a=--output=$out ;;
    esac
    if [[ "$side" == windows && ( "$a" == "$in" || "$a" == "$out" || "$a" == --output=* ) ]]; then
      case "$a" in
        --output=*) a=--output=$(winpath "${a#--output=}") ;;
        *) a=$(winpath "$a") ;;
      esac
    fi
    argv+=("$a")
  done
  local status=0
  if [[ "$side" == linux ]]; then
    "${linux[$program]}" "${argv[@]}" >"$folder/stdout" 2>"$folder/stderr" || status=$?
  else
    win "$program" "${argv[@]}" >"$folder/stdout" 2>"$folder/stderr" || status=$?
  fi
  echo "$status" >"$folder/status"
  case "$how" in
    stdout) echo "$folder/stdout" ;;
    file) echo "$out" ;;
    inplace) echo "$in" ;;
  esac
}

n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name program input how args <<<"$c"
  n=$((n + 1))
  stem=in
  [[ "$name" == *" file name" ]] && stem="é 漢字"
  lin=$(run_side linux "$program" "$work/$n/linux" "$input" "$how" "$args" "$stem")
  won=$(run_side windows "$program" "$work/$n/windows" "$input" "$how" "$args" "$stem")
  ls=$(cat "$work/$n/linux/status")
  ws=$(cat "$work/$n/windows/status")
  if [[ "$ls" != "$ws" ]]; then
    fail "$name: exit $ws on Windows, $ls on Linux ($(tr -d '\r' <"$work/$n/windows/stderr" | head -n 2))"
  elif [[ "$ls" != 0 && ! -s "$lin" && ! -s "$won" ]]; then
    pass "$name: exit $ls on both, no output"
  elif [[ ! -s "$lin" ]]; then
    fail "$name: the Linux program wrote nothing (exit $ls)"
  elif cmp -s "$lin" "$won"; then
    pass "$name: $(stat -c %s "$won") bytes, identical"
  else
    fail "$name: $(stat -c %s "$won" 2>/dev/null || echo 0) bytes on Windows," \
      "$(stat -c %s "$lin") on Linux, different"
  fi
done

echo "$passed passed, $failed failed"
((failed == 0))
