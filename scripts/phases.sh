# Sourced by test.sh and .ci/run: `phase NAME COMMAND...` runs the command, keeps its time (failed
# or not) and stops the script on failure; the times are printed when the script ends.
phase_names=()
phase_seconds=()
phase_started=$SECONDS
phase_report() {
  local rc=$? i
  echo "== phase times (seconds)"
  for i in "${!phase_names[@]}"; do printf '%6d  %s\n' "${phase_seconds[$i]}" "${phase_names[$i]}"; done
  printf '%6d  %s\n' $((SECONDS - phase_started)) "total"
  return $rc
}
trap phase_report EXIT
phase() {
  local name=$1 t0=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  phase_names+=("$name")
  phase_seconds+=($((SECONDS - t0)))
  return $rc
}
