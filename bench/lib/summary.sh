# Summary rows for scripts/bench's table. Source it, then per headline figure:
#   bench_row FIGURE VALUE UNIT REFERENCE REF_VALUE REF_UNIT [GOAL]
# GOAL: conditions on the value or on value / reference, all of which must
# hold, e.g. "ratio<=1.2 value<200". Does nothing unless ORVANE_BENCH_SUMMARY
# names a file (scripts/bench sets it).
bench_row() {
  [ -n "${ORVANE_BENCH_SUMMARY:-}" ] || return 0
  local IFS=$'\t' fields=("$1" "$2" "$3" "$4" "$5" "$6" "${7:-}")
  printf '%s\n' "${fields[*]//$'\t'/ }" >>"$ORVANE_BENCH_SUMMARY"
}
