# Shell helpers for check scripts that go on after a failed check and fail at
# the end: source it, call pass/fail per check, end with `checks_done NAME`.
#
#   need TOOL...            exits 1 at once when a tool is missing
#   pass TEXT               counts a passed check
#   fail TEXT [FILE]        counts a failed one, printing FILE indented if it has content
#   checks_done NAME        prints the counts; its status is 0 only when nothing failed

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() {
  failed=$((failed + 1))
  echo "FAIL: $1" >&2
  if [[ -n "${2:-}" && -s "$2" ]]; then sed 's/^/    /' "$2" >&2; fi
}
need() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "FAIL: $tool is not installed (scripts/deps.sh --test installs it)" >&2
      exit 1
    fi
  done
}
checks_done() {
  echo "$1 checks: $passed passed, $failed failed"
  ((failed == 0))
}
