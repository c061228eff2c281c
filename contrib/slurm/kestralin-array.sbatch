#!/bin/bash
# SPDX-License-Identifier: MIT
#
# A Slurm job array that converts a list of images, each task its share:
#
#   sbatch --array=RANGE [--cpus-per-task=C] [--mem=M] [--chdir=DIR] kestralin-array.sbatch LIST [kestralin options]
#
# LIST holds image names separated by NUL bytes (find DIR -name '*.pgm' -print0 > LIST).
# RANGE is any regular range: 0-3, 1-4, 0-6:2 (with a %limit if you like).
# Of its N tasks, the I-th (counted from 0 in the range's order) converts names
# I, I+N, I+2N, ... with kestralin-batch --share I/N, C at a time, so a
# million images need not be a million tasks. Slurm tells a task only the
# range's ends, step and size, so indices with gaps (1,3,4) cannot be numbered
# and each of their tasks ends with status 2; so does a list like 0,2,4, to
# which Slurm gives step 1 (write 0-4:2).
#
# Everything is relative to the folder the job runs in: the one sbatch was run
# in, or --chdir's. LIST and the names in it (unless absolute) are read from
# there, and there, beside the log kestralin-JOB_TASK.log (each failure's
# reason), each task writes
#   kestralin-failed-JOB_TASK.txt    one line per image that failed, escaped
#                                    as kestralin escapes names, for people;
#   kestralin-failed-JOB_TASK.list0  the same names as they are, NUL-separated:
#                                    after cat kestralin-failed-JOB_*.list0 > retry,
#                                    the same sbatch with LIST retry converts just them.
# A task with a failed image ends with status 1, so sacct shows it FAILED.
# Outputs already up to date are skipped, so the same submission after a node
# failure or scancel converts only what is missing.
#
# kestralin-batch is found on PATH (sbatch passes on the submitter's), or
# KESTRALIN_BATCH names it.
#
#SBATCH --job-name=kestralin
#SBATCH --output=kestralin-%A_%a.log
set -u

usage() {
    echo "usage: sbatch --array=RANGE kestralin-array.sbatch LIST [kestralin options]" >&2
    exit 2
}

[ $# -ge 1 ] || usage
for v in SLURM_ARRAY_JOB_ID SLURM_ARRAY_TASK_ID SLURM_ARRAY_TASK_MIN SLURM_ARRAY_TASK_MAX SLURM_ARRAY_TASK_COUNT; do
    [[ ${!v:-} =~ ^(0|[1-9][0-9]*)$ ]] || usage
done
step=${SLURM_ARRAY_TASK_STEP:-1}
[[ $step =~ ^[1-9][0-9]*$ ]] || step=0
id=$SLURM_ARRAY_TASK_ID min=$SLURM_ARRAY_TASK_MIN count=$SLURM_ARRAY_TASK_COUNT
# The shares add up to the list only when these describe every index.
if ((step == 0 || count == 0 || (id - min) % step != 0 ||
    min + (count - 1) * step != SLURM_ARRAY_TASK_MAX)); then
    echo "kestralin-array: the array's indices ($min to $SLURM_ARRAY_TASK_MAX, step ${SLURM_ARRAY_TASK_STEP:-none}," \
        "$count tasks) have gaps, so the list cannot be shared among its tasks: give a range such as 0-3 or 0-6:2" >&2
    exit 2
fi
list=$1
shift
name=kestralin-failed-${SLURM_ARRAY_JOB_ID}_$id
exec "${KESTRALIN_BATCH:-kestralin-batch}" -j "${SLURM_CPUS_PER_TASK:-1}" --share "$(((id - min) / step))/$count" \
    --files0-from="$list" --failures0="$name.list0" -- "$@" > "$name.txt"
