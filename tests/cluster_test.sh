#!/usr/bin/env bash
# The Slurm job array of cluster/quorvel-array.sbatch, run for real: a single-node Slurm
# (munged, slurmctld and slurmd on 127.0.0.1, in a scratch folder of its own) converts a dozen
# frames as a 4-task array submitted with sbatch --wait; every output must equal a local run's.
# Then a stopped batch is resumed: the array submitted again converts only what is missing.
# Every daemon started here is stopped by the pid recorded when it started.
# Needs root (slurmd starts the tasks as their user) and Debian's slurm-wlm and munge; without
# them it is skipped (exit status 77).
#   bash tests/cluster_test.sh    (the programs of build/, or of $QUORVEL_BUILD_DIR)
# QUORVEL_CONVERT and QUORVEL_MAKE_SAMPLE name other programs to run (ctest names its build's).
set -u
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD_DIR:-$source_dir/build}
convert=${QUORVEL_CONVERT:-$build/cli/quorvel-convert}
make_sample=${QUORVEL_MAKE_SAMPLE:-$build/examples/make_sample}
for program in "$convert" "$make_sample"; do
  if [ ! -x "$program" ]; then
    echo "cluster: $program is missing: build first (bash scripts/build.sh), or name the build with QUORVEL_BUILD_DIR=DIR" >&2
    exit 2
  fi
done
convert=$(realpath "$convert") make_sample=$(realpath "$make_sample")
job_script=$source_dir/cluster/quorvel-array.sbatch

if [ "$(id -u)" -ne 0 ]; then
  echo "cluster: SKIPPED: starting slurmd needs root"
  exit 77
fi
for tool in munged mungekey slurmctld slurmd sbatch scontrol sinfo python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "cluster: SKIPPED: $tool is missing (scripts/install-deps.sh core installs slurm-wlm and munge)"
    exit 77
  fi
done

. "$(dirname "$0")/cli_support.sh"
started=$(date +%s.%N)
elapsed() { awk -v from="$1" -v to="$(date +%s.%N)" 'BEGIN { printf "%.1f s", to - from }'; }

# The daemons, newest last; the EXIT trap stops them newest first: SIGTERM, up to 10 s, then
# SIGKILL. Each blocking call below is bounded by timeout, so that the trap always gets to run.
pids=() all_pids=()
stop_daemons() {
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pids=()
}
trap 'stop_daemons; chmod -R u+w "$work"; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
show_logs() { tail -n 20 "$work"/slurm/log/* >&2; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds, or fail the test
  local end=$((SECONDS + $1)); shift
  while ((SECONDS < end)); do
    timeout 5 "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "cluster: gave up waiting for: $*" >&2
  show_logs
  exit 1
}
free_port() {  # a TCP port on 127.0.0.1 that nothing listens on now
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# munged insists that every folder on its socket's path can be searched by everyone, and that
# its key is private.
slurm=$work/slurm
mkdir -p "$slurm"/{munge,state,spool,log}
chmod 755 "$work" "$slurm" "$slurm/munge"
mungekey -c -k "$slurm/munge/munge.key" || exit 1
socket=$slurm/munge/munge.socket
munged -F --key-file="$slurm/munge/munge.key" --socket="$socket" --pid-file="$slurm/munge/munged.pid" \
  --seed-file="$slurm/munge/seed" --log-file="$slurm/log/munged.log" >"$slurm/log/munged.out" 2>&1 &
pids+=($!) all_pids+=($!)
wait_for 30 test -S "$socket"

ctld_port=$(free_port) node_port=$(free_port)
while [ "$node_port" = "$ctld_port" ]; do node_port=$(free_port); done
cores=$(nproc)
cat >"$slurm/slurm.conf" <<EOF
ClusterName=quorvel-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$slurm/state
SlurmdSpoolDir=$slurm/spool
SlurmctldPidFile=$slurm/slurmctld.pid
SlurmdPidFile=$slurm/slurmd.pid
SlurmctldLogFile=$slurm/log/slurmctld.log
SlurmdLogFile=$slurm/log/slurmd.log
# No cgroups here: processes are tracked by their parents.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
# Schedule at once, and forget finished jobs soon, so that sbatch --wait returns in seconds.
SchedulerParameters=batch_sched_delay=0
MinJobAge=4
ReturnToService=2
MailProg=/bin/true
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cores State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=10 State=UP
EOF
export SLURM_CONF=$slurm/slurm.conf
slurmctld -D -c -f "$SLURM_CONF" >"$slurm/log/slurmctld.out" 2>&1 &
pids+=($!) all_pids+=($!)
wait_for 30 bash -c 'scontrol ping | grep -q UP'
slurmd -D -N localhost -f "$SLURM_CONF" >"$slurm/log/slurmd.out" 2>&1 &
pids+=($!) all_pids+=($!)
wait_for 30 bash -c '[ "$(sinfo -h -o %t)" = idle ]'
echo "cluster: Slurm up in $(elapsed "$started")"

# A dozen frames of different sizes, older than any output; the reference is a local run.
mkdir frames out ref logs
for i in $(seq -w 1 12); do
  "$make_sample" "frames/f$i.exr" $((4 + 10#$i)) $((3 + 10#$i)) || exit 1
  echo "frames/f$i.exr"
done >frames.txt
touch -d '10 minutes ago' frames/*.exr
"$convert" -q -o ref frames/*.exr || exit 1

submit() {  # submit NAME: the array over frames.txt, into out/, its task logs logs/NAME-TASK.out
  local from
  from=$(date +%s.%N)
  QUORVEL_CONVERT=$convert timeout 180 sbatch --wait --quiet --array=0-3 --cpus-per-task=1 --time=5 \
    -D "$work" -o "$work/logs/$1-%a.out" "$job_script" frames.txt -v -o out
  status=$?
  echo "cluster: array '$1' in $(elapsed "$from")"
  [ "$status" = 0 ] || show_logs
}
same_as_reference() {
  local name
  for name in ref/*; do cmp -s "$name" "out/${name#ref/}" || return 1; done
  [ "$(ls out | wc -l)" = 36 ]
}
converted_in() { cat logs/"$1"-*.out | grep -c ': Importing: '; }

submit first
check "the array succeeds" test "$status" = 0
check "four tasks ran" test "$(ls logs/first-*.out | wc -l)" = 4
check "each task had 3 frames, on the one CPU Slurm gave it" \
  test "$(grep -h "^quorvel-convert: 3 files: 3 converted, 0 skipped as up to date, 0 failed$" logs/first-*.out | wc -l)" = 4 \
  -a "$(grep -h "^Threads: 1 of $cores cores: " logs/first-*.out | wc -l)" = 4
check "every frame converted once" \
  test "$(cat logs/first-*.out | sed -n 's/^quorvel-convert: \([^:]*\): Importing: .*/\1/p' | sort | uniq | wc -l)" = 12 \
  -a "$(converted_in first)" = 12
check "the outputs are those of a local run" same_as_reference

# A batch stopped part way: some outputs are missing. Submitted again, the array converts only
# the frames they belong to.
rm out/f02_bin.bytes out/f07_* out/f11_txt.txt
submit again
check "the array again succeeds" test "$status" = 0
check "the second run converts only the three unfinished frames" test "$(converted_in again)" = 3
check "the second run skips the rest, and each task counts its share" \
  test "$(cat logs/again-*.out | awk '/^quorvel-convert: 3 files: / { done += $4; skipped += $6; tasks++ }
                                     END { print tasks, done, skipped }')" = "4 3 9"
check "the outputs are again those of a local run" same_as_reference

# The steps docs/cluster.md gives, as a user follows them: its frames and output folder here
# (the folder not made yet), its job script this one, and sbatch waited for, each task on one
# CPU (this node may have fewer than the doc asks for), the tasks' files in logs/.
doc_steps=$(awk '/^## Slurm/ { slurm = 1 } slurm && /^```sh$/ { inside = 1; next }
                 inside && /^```$/ { exit } inside' "$source_dir/docs/cluster.md")
doc_tasks=$(sed -n 's/^sbatch .*--array=0-\([0-9]*\) .*/\1/p' <<<"$doc_steps")
check "docs/cluster.md shows a submission of an array 0-N" test -n "$doc_tasks"
from=$(date +%s.%N)
(
  real_sbatch=$(type -P sbatch)
  sbatch() {
    local args=() arg
    for arg in "$@"; do
      case $arg in --cpus-per-task=*) arg=--cpus-per-task=1 ;; esac
      args+=("$arg")
    done
    QUORVEL_CONVERT=$convert timeout 180 "$real_sbatch" --wait --quiet --time=5 -D "$work" \
      -o "$work/logs/doc-%a.out" "${args[@]}"
  }
  eval "$(sed -e "s#/shots/seq010#$work/frames#g" -e "s#/scratch/seq010#$work/doc-out#g" \
              -e "s#[^ ]*/quorvel-array\.sbatch#$job_script#g" <<<"$doc_steps")"
)
status=$?
echo "cluster: the steps of docs/cluster.md in $(elapsed "$from")"
[ "$status" = 0 ] || { show_logs; tail -n 3 logs/doc-*.out >&2; }
check "the steps of docs/cluster.md succeed, in every task" \
  test "$status" = 0 -a "$(ls logs/doc-*.out | wc -l)" = $((doc_tasks + 1))
check "... and convert every frame as a local run does" \
  bash -c 'for name in ref/*; do cmp -s "$name" "doc-out/${name#ref/}" || exit 1; done; [ "$(ls doc-out | wc -l)" = 36 ]'

stop_daemons
# Also what the daemons' own pid files name, should one of them have forked.
check "every daemon stopped" test "${#all_pids[@]}" = 3 -a -z "$(for pid in "${all_pids[@]}" \
  $(cat "$slurm"/*.pid "$slurm"/munge/*.pid 2>/dev/null); do kill -0 "$pid" 2>/dev/null && echo "$pid"; done)"
echo "cluster: total $(elapsed "$started")"
finish "cluster"
