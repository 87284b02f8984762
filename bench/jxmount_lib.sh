# Helpers of the jxmount benchmarks, sourced by them: they set $work, $jxmount and the pids array.

# Starts jxmount with its arguments (not in a subshell: it keeps the pid); the folder of its first
# line ("mounted X: DIR RAW" or "mounted folder DIR") in $jx_dir, a disk's raw file in $jx_raw,
# its pid in $jx_pid.
start_jxmount() {
  local fifo=$work/out.$RANDOM
  mkfifo "$fifo"
  "$jxmount" "$@" > "$fifo" 2>"$work/jxmount.err" &
  jx_pid=$!
  pids+=("$jx_pid")
  local line
  read -r line < "$fifo"
  rm -f "$fifo"
  [ "${line%% *}" = mounted ] || { echo "jxmount failed: $(cat "$work/jxmount.err")" >&2; exit 1; }
  jx_dir=$(echo "$line" | awk '{print $3}')
  jx_raw=$(echo "$line" | awk '{print $4}')
}
stop_jxmount() { kill -TERM "$jx_pid"; wait "$jx_pid" || true; }

now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }
best_of_3() {  # label, command...
  local label=$1; shift
  local best=
  for _ in 1 2 3; do
    sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
    local t0 t1 t
    t0=$(now); "$@" >/dev/null; t1=$(now)
    t=$(calc "$t1 - $t0")
    if [ -z "$best" ] || [ "$(calc "int($t < $best)")" = 1 ]; then best=$t; fi
  done
  printf '%-22s %8.3f s\n' "$label" "$best" >&2
  printf '%.3f\n' "$best"
}

# $work/text.zip: the 200 MB text corpus deflated; $work/many.zip: 100 folders of 199 small files.
make_bench_archives() {
  python3 "$root/bench/text_corpus.py" "$work/text.txt"
  (cd "$work" && zip -q -6 text.zip text.txt && rm text.txt)
  mkdir -p "$work/many"
  python3 - "$work/many" <<'PY'
import os, sys
for d in range(100):
    os.makedirs(f"{sys.argv[1]}/d{d}", exist_ok=True)
    for i in range(199):
        with open(f"{sys.argv[1]}/d{d}/f{i}.txt", "w") as f:
            f.write(f"{d} {i}\n")
PY
  (cd "$work/many" && zip -qr ../many.zip . && cd .. && rm -rf many)
}
