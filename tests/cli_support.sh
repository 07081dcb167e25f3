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
same_output() {  # same_output FILE1 FILE2: byte for byte the same, a check image's record of its
                 # source (which names the input's path and times) left out of each
  python3 - "$1" "$2" <<'PY'
import struct, sys
def without_record(path):
    data, at, kept = open(path, "rb").read(), 8, []
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return data
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        chunk = data[at:at + 12 + size]
        if not (kind == b"tEXt" and chunk[8:].startswith(b"Quorvel source\0")):
            kept.append(chunk)
        at += 12 + size
    return data[:8] + b"".join(kept) + data[at:]
sys.exit(0 if without_record(sys.argv[1]) == without_record(sys.argv[2]) else 1)
PY
}
