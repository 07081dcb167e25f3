#!/usr/bin/env bash
# cmake --install of a build, into a scratch DESTDIR: the Slurm job script lands under the
# prefix's share/quorvel/, whole and executable, with its page in share/doc/quorvel/, and every
# installed file that the manual pages name under the prefix is there.
#   bash tests/install_test.sh BUILD_DIR PREFIX
set -u
build=$(realpath "${1:?usage: install_test.sh BUILD_DIR PREFIX}")
prefix=${2:?usage: install_test.sh BUILD_DIR PREFIX}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
. "$(dirname "$0")/cli_support.sh"

DESTDIR=$work/root cmake --install "$build" >install.log 2>&1
check "cmake --install succeeds" test $? = 0
root=$work/root$prefix
check "the job script is installed under share/quorvel/, executable" \
  test -f "$root/share/quorvel/quorvel-array.sbatch" -a -x "$root/share/quorvel/quorvel-array.sbatch"
check "... as it is in cluster/" cmp -s "$source_dir/cluster/quorvel-array.sbatch" "$root/share/quorvel/quorvel-array.sbatch"
check "its page is installed under share/doc/quorvel/" cmp -s "$source_dir/docs/cluster.md" "$root/share/doc/quorvel/cluster.md"

# The paths under the prefix that the manual pages name (roff writes a hyphen as \-).
pages=("$root"/share/man/man1/*.1.gz)
if [ -e "${pages[0]}" ]; then
  zcat "${pages[@]}" | sed 's/\\-/-/g' | grep -o "$prefix/[^ ]*" | sort -u >named.txt
  check "the manual pages name the job script where it is installed" \
    grep -qxF "$prefix/share/quorvel/quorvel-array.sbatch" named.txt
  while read -r path; do
    check "$path, named by a manual page, is installed" test -e "$work/root$path"
  done <named.txt
else
  echo "install: no manual page was built (help2man missing): not checked"
fi
finish "install"
