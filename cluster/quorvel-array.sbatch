#!/usr/bin/env bash
# A Slurm job array over a list of frames. Each array task converts its share of the list with
# quorvel-convert on the CPUs Slurm gave it, and passes over the frames whose outputs were already
# made from them as they are (--skip-existing), so the same submission, sent again after a
# cancel, a time limit or a lost node, does only what is left.
#
#   sbatch --array=0-15 --cpus-per-task=8 cluster/quorvel-array.sbatch frames.txt [OPTION...]
#
# frames.txt holds one input path per line (empty lines are passed over); relative paths, and a
# relative -o folder, are taken from the job's working folder (where sbatch ran, or its -D).
# The OPTIONs go to quorvel-convert (for example -o /scratch/out, a folder made before the
# array is submitted: every task fails at once with exit status 2 without it; -v); -j defaults to
# SLURM_CPUS_PER_TASK (1 when --cpus-per-task is not given). Line k of the list (counting only
# names) goes to task k mod the array's size, so neighbouring frames run side by side and the
# tasks get even shares; a task with no share succeeds at once. The array must be one range,
# with or without a step (0-15, 1-64:4, 0-99%10), not a list of ids.
# QUORVEL_CONVERT names the converter when it is not on the PATH of the compute nodes.
# The task's exit status is the converter's: 0 when its share converted, 1 when a frame
# failed (named in the task's output), 143 when Slurm cancelled it.
#SBATCH --job-name=quorvel
set -euo pipefail

list=${1:?usage: sbatch --array=FIRST-LAST [--cpus-per-task=N] quorvel-array.sbatch LIST [OPTION...]}
shift
: "${SLURM_ARRAY_TASK_ID:?not a task of a job array: submit with sbatch --array}"
count=${SLURM_ARRAY_TASK_COUNT:?}
step=${SLURM_ARRAY_TASK_STEP:-1}
index=$(( (SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN) / step ))
if (( (SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN) % step != 0 || index >= count )); then
  echo "quorvel-array: task $SLURM_ARRAY_TASK_ID is not in one range of $count tasks; give --array as FIRST-LAST[:STEP]" >&2
  exit 2
fi
[ -r "$list" ] || { echo "quorvel-array: cannot read the list \"$list\"" >&2; exit 2; }

jobs=(-j "${SLURM_CPUS_PER_TASK:-1}")
for option in "$@"; do
  case $option in -j | -j?* | --jobs | --jobs=*) jobs=() ;; esac
done

exec "${QUORVEL_CONVERT:-quorvel-convert}" --skip-existing "${jobs[@]}" "$@" --files-from - \
  < <(awk -v tasks="$count" -v task="$index" 'length($0) > 0 && (names++ % tasks) == task' "$list")
