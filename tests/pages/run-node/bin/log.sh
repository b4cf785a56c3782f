# Sourced by every fake tool: one line per call in $FAKE_LOG, the tool's name and its arguments
# separated by tabs.
fake_log() {
  local line="$1"
  shift
  local arg
  for arg in "$@"; do line="$line"$'\t'"$arg"; done
  printf '%s\n' "$line" >>"$FAKE_LOG"
}

# Counts the calls of one kind in $FAKE_STATE and prints the new count.
fake_count() {
  local file="$FAKE_STATE/count-$1" n=0
  [ -f "$file" ] && n=$(<"$file")
  n=$((n + 1))
  printf '%s' "$n" >"$file"
  printf '%s' "$n"
}
