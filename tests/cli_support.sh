# Shared by the command-line test scripts: a scratch folder to work in, and a tally of checks
# that ends in the line "NAME: N passed, N failed".
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work" || exit 1

passed=0 failed=0
check() {  # check NAME COMMAND...: passes when the command succeeds
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name" >&2; fi
}
finish() {  # finish NAME: prints the tally; the script's status says whether all passed
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
