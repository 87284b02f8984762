# Wall-clock timing shared by the benchmarks (sourced). The caller sets `runs`, and may set
# `label_width` for its table.
now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }
# best label command...: the best wall time of $runs runs, printed to stderr and echoed.
best() {
  local label=$1; shift
  local b=
  for ((r = 0; r < runs; ++r)); do
    local t0 t1 t
    t0=$(now); "$@" >/dev/null; t1=$(now)
    t=$(calc "$t1 - $t0")
    if [ -z "$b" ] || [ "$(calc "int($t < $b)")" = 1 ]; then b=$t; fi
  done
  printf '  %-*s %8.2f s\n' "${label_width:-28}" "$label" "$b" >&2
  echo "$b"
}
