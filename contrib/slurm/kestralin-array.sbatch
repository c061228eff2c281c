#!/bin/bash
# SPDX-License-Identifier: MIT
#
# A Slurm job array that converts a list of images, each task its share:
#
#   sbatch --array=0-(TASKS-1) [--cpus-per-task=C] [--mem=M] kestralin-array.sbatch LIST [kestralin options]
#
# LIST holds image names separated by NUL bytes (find DIR -name '*.pgm' -print0 > LIST),
# relative to the folder sbatch was run in or absolute. Of N tasks, task I
# converts names I, I+N, I+2N, ... with kestralin-batch, C at a time, so a
# million images need not be a million tasks. The rules are kestralin-batch's:
# IMAGE.fits beside each IMAGE, written through a temporary file of this host and
# process, images whose IMAGE.fits is newer left alone, so the same submission
# after a node failure converts only what is missing.
#
# Each task writes kestralin-failed-JOB_TASK.txt (one line per image that failed,
# names escaped as kestralin escapes them) and kestralin-JOB_TASK.log (each
# failure's reason) in the folder sbatch was run in, and ends with status 1 when
# any of its images failed, so sacct shows it FAILED. kestralin and
# kestralin-batch are found on PATH (sbatch passes on the submitter's), or
# KESTRALIN and KESTRALIN_BATCH name them.
#
#SBATCH --job-name=kestralin
#SBATCH --output=kestralin-%A_%a.log
set -uo pipefail

if [ $# -lt 1 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
    echo "usage: sbatch --array=0-N kestralin-array.sbatch LIST [kestralin options]" >&2
    exit 2
fi
list=$1
shift
first=${SLURM_ARRAY_TASK_MIN:-0}
count=${SLURM_ARRAY_TASK_COUNT:-1}
# The shares are counted from the array's indices, which must then be a plain range.
if ((${SLURM_ARRAY_TASK_MAX:-0} - first + 1 != count)); then
    echo "kestralin-array: the array must be a range without steps or gaps (--array=0-N)" >&2
    exit 2
fi
task=$((SLURM_ARRAY_TASK_ID - first))
[ -n "${SLURM_SUBMIT_DIR:-}" ] && cd "$SLURM_SUBMIT_DIR"
if [ ! -r "$list" ]; then
    echo "kestralin-array: cannot read the list '$list'" >&2
    exit 2
fi

batch=${KESTRALIN_BATCH:-kestralin-batch}
failed="kestralin-failed-${SLURM_ARRAY_JOB_ID:-0}_$SLURM_ARRAY_TASK_ID.txt"

# This task's share of the list: every count-th name from the task's place
# (GNU sed's FIRST~STEP over NUL-separated names; a shell loop would take
# seconds a task over a million names).
sed -z -n "$((task + 1))~${count}p" -- "$list" | "$batch" -j "${SLURM_CPUS_PER_TASK:-1}" -- "$@" > "$failed"
