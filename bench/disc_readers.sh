#!/usr/bin/env bash
# The disc readers side by side on the same images, as a drive would use them: the file names each
# shows, whether the files read whole and equal, the recorded time of a file made in Tokyo, and how
# a damaged zisofs file is met; a UDF 2.50 image beside them. jxdisc and fuseiso are mounted; libcdio (iso-info, iso-read) and
# the format library (7z) are asked through their command-line readers.
#   bench/disc_readers.sh [--big]   (--big adds a 4.3 GiB multi-extent image, written sparse)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jxdisc=$root/build/dist/jxdisc
work=$(mktemp -d)
mnt=$work/mnt
cleanup() { mountpoint -q "$mnt" && fusermount3 -uz "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$mnt" "$work/tree/sub" "$work/zone"
cd "$work/tree"
echo alpha > 'a long name.txt'; seq 1 100000 > zz.txt; head -c 300000 /dev/urandom > sub/b.bin
echo t > "$work/zone/t.txt"; touch -d '2020-01-02 03:04:05 UTC' "$work/zone/t.txt"
cd "$work"
# A bridge disc as disc authoring tools make them: UDF beside plain ISO 9660 (8.3 names).
genisoimage -quiet -udf -o bridge.iso tree 2>/dev/null
# UDF 2.50, entries in the metadata partition, as the tests write it (no Debian tool fills one).
python3 "$root/fsdrivers/discfs/tests/udf_image.py" --rev 0x0250 tree udf250.iso >/dev/null
xorriso -as mkisofs -quiet -R -J -o rr.iso tree
xorriso -outdev zisofs.iso -zisofs default -map tree / -set_filter --zisofs /zz.txt -- -commit >/dev/null 2>&1
TZ=Asia/Tokyo genisoimage -quiet -R -o zone.iso zone
cp zisofs.iso damaged.iso
lba=$(xorriso -indev damaged.iso -find /zz.txt -exec report_lba -- 2>/dev/null | awk '/^File data lba:/ {print $6}')
printf '\377' | dd of=damaged.iso bs=1 seek=$((lba * 2048 + 12)) conv=notrunc status=none
images="bridge udf250 rr zisofs zone damaged"
if [ "${1:-}" = --big ]; then
  mkdir -p big && truncate -s 4400M big/huge.bin && echo 'the end' >> big/huge.bin
  xorriso -outdev - -map big / -commit 2>/dev/null | cp --sparse=always /dev/stdin big.iso
  images="$images big"
fi
want_names=$'a long name.txt\nsub/b.bin\nzz.txt'
# What a reader shows of an image: names, equality, the Tokyo time, the damaged file.
judge() {  # image, list of names, folder of extracted or mounted files
  local image=$1 names=$2 dir=$3
  case $image in
    zone) date -u -r "$dir/t.txt" '+t.txt %F %T UTC' 2>/dev/null || echo "t.txt missing" ;;
    big) [ "$(tail -c 8 "$dir/huge.bin" 2>/dev/null)" = "the end" ] && [ "$(stat -c %s "$dir/huge.bin")" = $(((4400 << 20) + 8)) ] \
           && echo "huge.bin whole" || echo "huge.bin: $(printf '%s' "$names" | grep -c huge) entries, not whole" ;;
    damaged) cat "$dir/zz.txt" >/dev/null 2>&1 && echo "zz.txt reads (wrong)" || echo "zz.txt fails; others: $(cmp -s "$dir/sub/b.bin" tree/sub/b.bin && echo read || echo FAIL)" ;;
    *) [ "$names" = "$want_names" ] && echo -n "names ok; " || echo -n "names: $(printf '%s' "$names" | tr '\n' '|'); "
       cmp -s "$dir/zz.txt" tree/zz.txt && cmp -s "$dir/sub/b.bin" tree/sub/b.bin && echo "files equal" || echo "files differ" ;;
  esac
}
mounted() {  # reader command, image
  local start=$SECONDS
  "$@" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 100); do mountpoint -q "$mnt" && break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if mountpoint -q "$mnt"; then
    local names; names=$(cd "$mnt" && find . -type f | sed 's|^\./||' | sort)
    judge "$image" "$names" "$mnt"
    fusermount3 -u "$mnt"
  else
    echo "does not mount"
  fi
  wait $pid 2>/dev/null
}
extracted() {  # reader name, image
  local out=$work/x-$1-$image; rm -rf "$out"; mkdir -p "$out"
  case $1 in
    7z) 7z x -y -o"$out" "$image.iso" >/dev/null 2>&1 ;;
    libcdio) iso-info -f -i "$image.iso" 2>/dev/null | sed -n 's|^ *[0-9][0-9]* \(/.*\)$|\1|p' | sort -r | while IFS= read -r f; do
               mkdir -p "$out/$(dirname "$f")"; iso-read -i "$image.iso" -e "$f" -o "$out/$f" >/dev/null 2>&1 || rm -f "$out/$f" 2>/dev/null
             done ;;
  esac
  local names; names=$(cd "$out" && find . -type f | sed 's|^\./||' | sort)
  judge "$image" "$names" "$out"
}
for image in $images; do
  for reader in jxdisc fuseiso 7z libcdio; do
    t0=$(date +%s.%N)
    case $reader in
      jxdisc) result=$(mounted "$jxdisc" "$image.iso" "$mnt") ;;
      fuseiso) result=$(mounted fuseiso -n "$image.iso" "$mnt" -f) ;;
      *) result=$(extracted $reader) ;;
    esac
    printf '%-8s %-8s %5.2f s  %s\n' "$image" "$reader" "$(echo "$(date +%s.%N) - $t0" | bc)" "$result"
  done
done
# Reading speed through each FUSE reader: a 256 MiB file stored, and one zisofs packs (UDF: both
# stored, in a UDF 2.50 image; the kernel's
# page cache dropped is not ours to ask, so each file is read once, right after the mount).
mkdir -p speed && head -c 256M /dev/urandom > speed/stored.bin && yes 'a line of text that packs well' | head -c 256M > speed/packed.txt
xorriso -outdev speed.iso -zisofs default -map speed / -set_filter --zisofs /packed.txt -- -commit >/dev/null 2>&1
python3 "$root/fsdrivers/discfs/tests/udf_image.py" --rev 0x0250 speed speed-udf.iso >/dev/null
for reader in jxdisc jxdisc-udf fuseiso; do
  for file in stored.bin packed.txt; do
    case $reader in
      jxdisc) "$jxdisc" speed.iso "$mnt" & ;;
      jxdisc-udf) "$jxdisc" speed-udf.iso "$mnt" & ;;
      fuseiso) fuseiso -n speed.iso "$mnt" -f & ;;
    esac
    pid=$!
    for _ in $(seq 100); do mountpoint -q "$mnt" && break; sleep 0.1; done
    t0=$(date +%s.%N)
    cmp -s "$mnt/$file" "speed/$file" && ok=equal || ok=DIFFERS
    printf 'speed    %-8s %-10s %6.0f MB/s (%s)\n' "$reader" "$file" "$(echo "268.435456 / ($(date +%s.%N) - $t0)" | bc -l)" "$ok"
    fusermount3 -u "$mnt"; wait $pid
  done
done

