#!/usr/bin/env bash
# The bash completion of cli/quorvel-convert.bash, sourced into this shell and asked as bash asks
# it, and the manual page (when one was built): both know every option that --help names.
# Arguments: the completion script, and the manual page or nothing.
set -u
convert=${QUORVEL_CONVERT:?}
completion=${1:?}
man_page=${2:-}
. "$(dirname "$0")/cli_support.sh"

. "$completion"
check "the completion is registered for quorvel-convert" \
  test "$(complete -p quorvel-convert)" = "complete -F _quorvel_convert quorvel-convert"
complete_words() {  # complete_words WORD...: what completing the last word offers, sorted, one line
  COMP_WORDS=("$convert" "$@")  # (a space inside one offered word shows as "\ ")
  COMP_CWORD=$#
  COMPREPLY=()
  _quorvel_convert 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]// /\\ }" | LC_ALL=C sort | tr '\n' ' '
}
options=$("$convert" --help | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | LC_ALL=C sort | tr '\n' ' ')

mkdir renders; touch a.exr B.EXR notes.txt listing
check "every option of --help" test "$(complete_words -)" = "$options"
check "a long option from its start" test "$(complete_words --sk)" = "--skip-existing "
check "inputs: folders and OpenEXR files in any case" test "$(complete_words -v '')" = "B.EXR a.exr renders "
check "-o: folders only" test "$(complete_words -o '')" = "renders "
check "--output-dir: folders only" test "$(complete_words a.exr --output-dir r)" = "renders "
check "--channels: its names are the file's, nothing offered" test "$(complete_words a.exr --channels '')" = " "
check "--files-from: any file, or - for standard input" \
  test "$(complete_words --files-from '')" = "- B.EXR a.exr listing notes.txt renders "
check "--report: any file, not standard input" test "$(complete_words --report '')" = "B.EXR a.exr listing notes.txt renders "
check "-j: 0 and each count of cores" test "$(complete_words -j '')" = "$(seq 0 "$(nproc)" | LC_ALL=C sort | tr '\n' ' ')"

if [ -n "$man_page" ]; then
  check "the manual page is a section 1 page" grep -q '^\.TH QUORVEL-CONVERT "1"' "$man_page"
  for option in $options; do
    check "the manual page names $option" grep -qF -- "$(printf '%s' "$option" | sed 's/-/\\-/g')" "$man_page"
  done
  check "the manual page says what the exit status means" grep -q '^\.SH "EXIT STATUS"' "$man_page"
fi
finish "completion"
