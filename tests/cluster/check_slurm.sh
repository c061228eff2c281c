#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The job array script on a real Slurm: a single-node cluster started from
# nothing on this machine (munged, slurmctld and slurmd, with their key,
# sockets, state, logs and pid files in a temporary folder of this check's
# own), and on it
#   a. an array over a list of awkward names and bad images: every output is
#      what kestralin itself writes, no temporary file is left, each task's
#      failure lists (escaped, and NUL-separated) and log hold exactly its bad
#      images, and the tasks' states say which of them held one;
#   b. an array over large images with one task cancelled mid-run: nothing
#      partial is left, and the same submission again completes the set
#      without redoing what was converted;
#   c. a stepped array (0-6:2) and one from 1 (1-2) over one list: each task
#      takes exactly its share, together every name once, and all convert;
#      an array with gaps is refused by each of its tasks;
#   d. with --chdir, the log and the failure lists in the folder the job ran
#      in, kestralin's options after the list, and the NUL-separated failure
#      list retried as the list;
#   e. under Slurm's control-group memory limit (--mem=64M): an image too
#      large for it is refused with kestralin's message, not killed, and the
#      task's other images convert;
#   f. in the same 64 MiB, six 1800 x 1800 images at -j 6, each of which fits
#      alone: all convert, none killed.
# Every daemon is stopped by its PID when the check ends, pass or fail, and
# the control groups Slurm made are removed.
#
#   bash tests/cluster/check_slurm.sh [KESTRALIN]
#   bash tests/cluster/check_slurm.sh --bench [KESTRALIN [bench/batch options]]
#
# With --bench, the same cluster runs bench/batch's array tasks as real
# Slurm jobs in place of the checks.
# As root, with Debian's slurm-wlm and munge installed and a version-1 memory
# controller at /sys/fs/cgroup/memory. KESTRALIN defaults to build/kestralin;
# kestralin-batch is the one built beside it.
# Exit status: 0 passed, 1 failed.
set -euo pipefail
# The tasks' messages are compared with kestralin's own run here: one
# locale for both (sbatch hands this environment on).
export LC_ALL=C

src=$(cd "$(dirname "$0")/../.." && pwd)
bench=no
if [ "${1:-}" = --bench ]; then
    bench=yes
    shift
fi
kestralin=${1:-$src/build/kestralin}
batch=""
array_script=$src/contrib/slurm/kestralin-array.sbatch
tmp=""
# The node's name is the check's own, so the control groups Slurm names
# after it can never be a real Slurm's.
node=kestralincheck
host=$(uname -n)
host=${host%%.*}
declare -A daemon_pid=()
# Terminal states of a job in scontrol's listing.
final_states='COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY|BOOT_FAIL|DEADLINE|PREEMPTED'

say() { printf 'check_slurm: %s\n' "$*"; }

fail() {
    printf 'check_slurm: FAIL: %s\n' "$*" >&2
    exit 1
}

# Whether PID is a live process (an exited child stays a zombie until it is
# waited for, and kill -0 still reaches it).
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2> /dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

daemons_alive() {
    local name
    for name in "${!daemon_pid[@]}"; do
        running "${daemon_pid[$name]}" || fail "$name ended on its own; its log is in $tmp/log"
    done
}

# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds, bounded, and
# failing at once when a daemon has died rather than at the time limit.
wait_for() {
    local limit=$1 what=$2 end=$((SECONDS + $1))
    shift 2
    until "$@"; do
        daemons_alive
        ((SECONDS < end)) || fail "timed out after $limit s waiting for $what"
        sleep 0.1
    done
}

# Two free TCP ports side by side, for slurmctld and slurmd (in ctld_port
# and slurmd_port): a pair of the check's own, so that no other Slurm on the
# machine is ever reached.
free_port_pair() {
    local -A used=()
    local addr p tries
    while read -r _ addr _; do
        [[ $addr == *:* ]] && used[$((16#${addr##*:}))]=1
    done < <(cat /proc/net/tcp /proc/net/tcp6 2> /dev/null)
    for ((tries = 0; tries < 200; tries++)); do
        p=$((20000 + RANDOM % 20000 * 2))
        if [ -z "${used[$p]:-}" ] && [ -z "${used[$((p + 1))]:-}" ]; then
            ctld_port=$p slurmd_port=$((p + 1))
            return 0
        fi
    done
    fail "found no free pair of TCP ports"
}

# Starts a daemon in the foreground of a background job, so that its PID is
# known at once; the marker in its environment, handed on to every
# slurmstepd, finds whatever of the cluster outlives it.
start_daemon() {
    local name=$1
    shift
    env KESTRALIN_CHECK_CLUSTER="$tmp" "$@" > "$tmp/log/$name.out" 2>&1 &
    daemon_pid[$name]=$!
}

stop_daemon() {
    local name=$1 pid=${daemon_pid[$1]:-} i
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2> /dev/null || :
    for ((i = 0; i < 200; i++)); do
        running "$pid" || break
        sleep 0.1
    done
    if running "$pid"; then
        say "$name did not stop within 20 s; killed"
        kill -KILL "$pid" 2> /dev/null
    fi
    wait "$pid" 2> /dev/null || :
    unset "daemon_pid[$name]"
}

start_munge() {
    local m=$tmp/munge
    # munged refuses a socket in a folder that not everyone may enter.
    mkdir -m 755 "$m"
    head -c 1024 /dev/urandom > "$m/munge.key"
    chmod 400 "$m/munge.key"
    start_daemon munged munged -F --socket="$m/socket" --key-file="$m/munge.key" --pid-file="$tmp/run/munged.pid" \
        --log-file="$tmp/log/munged.log" --seed-file="$m/seed"
    wait_for 20 "munged's socket" test -S "$m/socket"
}

# slurm.conf for this machine as the one node, with TASKPLUGIN; only as
# many CPUs as this process may run on (so taskset is honoured), the memory
# as slurmd itself measures it. f asks for a task of six CPUs: a smaller
# machine claims six, and slurmd takes the configuration's word for it.
write_config() {
    local task=$1 ctld_port slurmd_port cpus mem overrides=""
    free_port_pair
    cpus=$(nproc)
    if ((cpus < 6)); then
        cpus=6 overrides=SlurmdParameters=config_overrides
    fi
    mem=$(slurmd -C | sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p') || mem=""
    [ -n "$mem" ] || mem=$(($(sed -n 's/^MemTotal: *\([0-9]*\) kB/\1/p' /proc/meminfo) / 1024))
    cat > "$tmp/slurm.conf" << EOF
ClusterName=kestralincheck
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/run/slurmctld.pid
SlurmdPidFile=$tmp/run/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
PlugStackConfig=$tmp/plugstack.conf
MailProg=/bin/true
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=$task
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
# With memory a resource of the node, a task without --mem would otherwise
# claim all of it, and the tasks would run one at a time.
DefMemPerCPU=$((mem / cpus))
# No accounting database: the tasks' states and exit codes are read from
# the job records, kept an hour; the completion log is for reading after a
# failure.
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/filetxt
JobCompLoc=$tmp/log/jobcomp.txt
MinJobAge=3600
ReturnToService=2
$overrides
NodeName=$node NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=check Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
    : > "$tmp/plugstack.conf"
}

ctld_up() { scontrol ping > /dev/null 2>&1; }

node_idle() { [ "$(sinfo -h -n "$node" -o %T 2> /dev/null)" = idle ]; }

start_slurm() {
    start_daemon slurmctld slurmctld -D -f "$tmp/slurm.conf"
    wait_for 30 "slurmctld to answer" ctld_up
    start_daemon slurmd slurmd -D -f "$tmp/slurm.conf" -N "$node"
    wait_for 30 "the node to be idle" node_idle
}

# Whether a slurmstepd of this cluster is alive: it still cleans up after
# its job has ended.
steps_running() {
    local pid
    for pid in $(leftovers); do
        [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = slurmstepd ] && return 0
    done
    return 1
}

# Cancels what still runs and waits for every slurmstepd to end, so that
# none outlives slurmd, then stops both daemons.
stop_slurm() {
    local end=$((SECONDS + 60))
    if [ -n "${daemon_pid[slurmctld]:-}" ] && running "${daemon_pid[slurmctld]}"; then
        scancel --quiet --user=root 2> /dev/null || :
        while [ -n "$(squeue -h -o %i 2> /dev/null)" ] || steps_running; do
            ((SECONDS < end)) || break
            sleep 0.2
        done
    fi
    stop_daemon slurmd
    stop_daemon slurmctld
}

# Slurm leaves its top group (and whatever a killed job left) in each
# controller it used.
remove_cgroups() {
    local d status=0
    for d in /sys/fs/cgroup/*/"slurm_$node"; do
        [ -d "$d" ] || continue
        find "$d" -depth -type d -exec rmdir {} + 2> /dev/null || :
        if [ -d "$d" ]; then
            say "cannot remove the control group $d"
            status=1
        fi
    done
    return "$status"
}

# Any process of the cluster still alive once its daemons have stopped.
leftovers() {
    grep -lzxF "KESTRALIN_CHECK_CLUSTER=$tmp" /proc/[0-9]*/environ 2> /dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|'
}

# A slurmstepd that has ended stays a zombie until init, its parent, reaps
# it, which on some machines takes a second or two; nothing of it runs.
wait_for_reaping() {
    local end=$((SECONDS + 10))
    while grep -qs ' (slurmstepd) Z 1 ' /proc/[0-9]*/stat && ((SECONDS < end)); do
        sleep 0.2
    done
}

cleanup() {
    local status=$? pid f
    set +e
    trap - EXIT
    if [ -n "$tmp" ]; then
        stop_slurm
        stop_daemon munged
        for pid in $(leftovers); do
            say "left running, now killed: $pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null)"
            kill -KILL "$pid" 2> /dev/null
            status=1
        done
        remove_cgroups || status=1
        wait_for_reaping
        if ((status != 0)); then
            for f in "$tmp"/log/*; do
                [ -s "$f" ] && { echo "--- the end of $f"; tail -n 15 "$f"; }
            done
            # The large images, made anew by every run, are not worth keeping.
            rm -f -- "$tmp"/b/*/*.pgm "$tmp/e/huge.pgm"
            say "the cluster's folder is kept: $tmp"
        else
            rm -rf -- "$tmp"
        fi
    fi
    if ((status == 0)); then
        say "passed in $SECONDS s"
    else
        say "failed after $SECONDS s"
    fi
    exit "$status"
}

# submit DIR ARGUMENTS...: sbatch in DIR; prints the job's id.
submit() {
    local dir=$1 out
    shift
    out=$(cd "$dir" && sbatch --parsable "$@") || fail "sbatch $* was refused"
    echo "${out%%;*}"
}

# One line per array task: INDEX STATE EXITCODE (as status:signal).
task_states() {
    scontrol -o show job "$1" |
        sed -n 's/.* ArrayTaskId=\([^ ]*\) .* JobState=\([^ ]*\) .* ExitCode=\([^ ]*\) .*/\1 \2 \3/p' | sort -n
}

# job_done JOB TASKS: every one of the TASKS tasks in a final state (a
# pending array is one record until its tasks start).
job_done() {
    local states
    states=$(task_states "$1" 2> /dev/null) || return 1
    [ "$(grep -cE " ($final_states) " <<< "$states")" -eq "$2" ]
}

expect_states() {
    local got
    got=$(task_states "$1")
    [ "$got" = "$2" ] || fail "$3: the tasks ended
$got
where they should have ended
$2"
}

# same_as_direct DIR NAME [OPTIONS]: the output of NAME in DIR must be
# what kestralin writes of it run alone.
same_as_direct() {
    local dir=$1 name=$2 arg=$2
    [[ $arg == -* ]] && arg=./$arg
    [ -f "$dir/$name.fits" ] || fail "no output for '$name'"
    (cd "$dir" && kestralin "${@:3}" "$arg") | cmp -s - "$dir/$name.fits" ||
        fail "'$name.fits' is not what kestralin ${*:3} writes of '$name'"
}

no_temporaries() {
    local left
    left=$(find "$1" -name '.kestralin-*.part' -printf '%P\n')
    [ -z "$left" ] || fail "$2: temporary files left: $left"
}

# a. Names that break naive batches, a same-stem pair, bad images; four
# tasks of two CPUs each, so the pair may run at once.
check_awkward_names() {
    local dir=$tmp/a tasks=4 job i t want log
    local -a names=() escaped=() list=() list0=() logs=()
    mkdir "$dir"
    cp -r "$src/examples" "$dir/"
    cp "$dir/examples/gradient-raw.pgm" "$dir/x.pgm"
    cp "$dir/examples/colours-raw.ppm" "$dir/x.ppm"
    cp "$dir/examples/gradient-16bit.pgm" "$dir/two words.pgm"
    cp "$dir/examples/colours-plain.ppm" "$dir/new"$'\n'"line.ppm"
    cp "$dir/examples/arrow-raw.pbm" "$dir/-dash.pbm"
    printf 'P5 4 4 255\n\001\002' > "$dir/cut short.pgm"
    # NAME and, for a bad image, the name as the failure list writes it;
    # task T gets the names T, T+4, ...
    add() {
        names+=("$1")
        escaped+=("${2:-}")
    }
    add examples/arrow-plain.pbm
    add x.pgm
    add x.ppm
    add examples/arrow-raw.pbm
    add examples/colours-plain.ppm
    add "two words.pgm"
    add "cut short.pgm" "cut short.pgm"
    add examples/colours-raw.ppm
    add examples/gradient-16bit.pgm
    add "new"$'\n'"line.ppm"
    add examples/gradient-plain.pgm
    add "no"$'\n'"such.pgm" "no0x0asuch.pgm"
    add -dash.pbm
    add examples/gradient-raw.pgm
    printf '%s\0' "${names[@]}" > "$dir/list"

    job=$(submit "$dir" --array=0-$((tasks - 1)) --cpus-per-task=2 "$array_script" list)
    wait_for 120 "job $job to end" job_done "$job" "$tasks"

    for ((i = 0; i < ${#names[@]}; i++)); do
        t=$((i % tasks))
        if [ -n "${escaped[i]}" ]; then
            [ ! -e "$dir/${names[i]}.fits" ] || fail "the bad image '${escaped[i]}' has an output"
            list[t]+="${escaped[i]}"$'\n'
            list0[t]+="${names[i]}/"
            # The reason as kestralin gives it alone, after the image's name.
            logs[t]+="${escaped[i]}: $(cd "$dir" && kestralin "${names[i]}" 2>&1 > /dev/null || :)"$'\n'
        else
            same_as_direct "$dir" "${names[i]}"
        fi
    done
    no_temporaries "$dir" "a"
    want=""
    for ((t = 0; t < tasks; t++)); do
        want+="$t $([ -n "${list[t]:-}" ] && echo FAILED 1:0 || echo COMPLETED 0:0)"$'\n'
        [ "$(cat "$dir/kestralin-failed-${job}_$t.txt"; echo .)" = "${list[t]:-}." ] ||
            fail "task $t's failure list holds
$(cat "$dir/kestralin-failed-${job}_$t.txt")
instead of
${list[t]:-}"
        # The names as they are; no name holds a '/' here.
        [ "$(tr '\0' / < "$dir/kestralin-failed-${job}_$t.list0"; echo .)" = "${list0[t]:-}." ] ||
            fail "task $t's NUL-separated failure list holds '$(tr '\0' / < "$dir/kestralin-failed-${job}_$t.list0")'"
        log=$(sort "$dir/kestralin-${job}_$t.log")
        [ "$log" = "$(printf '%s' "${logs[t]:-}" | sort)" ] ||
            fail "task $t's log holds
$log
instead of
${logs[t]:-}"
    done
    expect_states "$job" "${want%$'\n'}" "a"
    say "a: ${#names[@]} names in $tasks tasks: outputs exact, both failure lists and logs exact, states right"
}

# The outputs' identities and times under DIR: a conversion redone gives a
# new file.
stamps() { find "$1" -name '*.fits' -printf '%P %i %T@\n' | sort; }

# b. Forty-eight images of 6000 x 6000 in two tasks of one CPU, a fifth to a
# third of a second each, so that a task's outputs take their names in more
# than one group (256 MiB of outputs, seven of these, make one), with
# seconds of converting left after the first; task 1 cancelled once it has
# some, while it converts another (its finished outputs not yet named are
# then dropped with the temporaries).
# Task 0's share is in even/, task 1's in odd/, so a temporary in odd/ is
# task 1's.
check_cancel_and_resubmit() {
    local dir=$tmp/b n=48 job i done_before left before after
    mkdir -p "$dir/even" "$dir/odd"
    for ((i = 0; i < n; i++)); do
        { printf 'P5 6000 6000 255\n'; head -c 36000000 /dev/urandom; } > "$dir/$(frame "$i")"
        printf '%s\0' "$(frame "$i")" >> "$dir/list"
    done
    converting_more() {
        compgen -G "$dir/odd/*.fits" > /dev/null && compgen -G "$dir/odd/.kestralin-*.part" > /dev/null
    }
    job=$(submit "$dir" --array=0-1 "$array_script" list)
    wait_for 120 "task 1 of job $job to have outputs and be converting more" converting_more
    scancel "${job}_1" || fail "b: scancel ${job}_1 was refused"
    wait_for 120 "job $job to end" job_done "$job" 2
    [ "$(task_states "$job" | cut -d' ' -f1,2)" = $'0 COMPLETED\n1 CANCELLED' ] ||
        fail "b: after the cancel the tasks ended $(task_states "$job" | tr '\n' ' ')"
    no_temporaries "$dir" "b, cancelled"
    # An image interrupted is not an image that failed.
    [ ! -s "$dir/kestralin-failed-${job}_1.txt" ] && [ ! -s "$dir/kestralin-failed-${job}_1.list0" ] ||
        fail "b: the cancelled task listed as failed: $(cat "$dir/kestralin-failed-${job}_1.txt")"
    done_before=$(cd "$dir/odd" && compgen -G '*.fits' | wc -l)
    ((done_before >= 1 && done_before < n / 2)) ||
        fail "b: the cancelled task had converted $done_before of its $((n / 2)) images, so it was not cancelled mid-run"
    for i in "$dir"/*/*.fits; do
        i=${i#"$dir/"}
        same_as_direct "$dir" "${i%.fits}"
    done
    before=$(stamps "$dir")

    job=$(submit "$dir" --array=0-1 "$array_script" list)
    wait_for 300 "job $job to end" job_done "$job" 2
    expect_states "$job" $'0 COMPLETED 0:0\n1 COMPLETED 0:0' "b, resubmitted"
    for ((i = 0; i < n; i++)); do
        same_as_direct "$dir" "$(frame "$i")"
    done
    no_temporaries "$dir" "b, resubmitted"
    after=$(stamps "$dir")
    left=$(comm -23 <(echo "$before") <(echo "$after"))
    [ -z "$left" ] || fail "b: outputs converted before the cancel were made again: $left"
    say "b: cancelled with $done_before of task 1's $((n / 2)) images converted, none partial; resubmitted: all $n exact, none redone"
}

frame() { echo "$( (($1 % 2)) && echo odd || echo even)/$1.pgm"; }

# c. Two arrays over one list of eleven images that do not exist yet, so
# that each task's failure list is exactly the names it took: a stepped one
# (0-6:2, four tasks) and one from 1 (1-2, two tasks), each in a folder of
# its own. Then, the images made, the same submissions convert them all.
check_shares() {
    local dir=$tmp/c n=11 i k t round arr job want shares
    local -a names=() arrays=(0-6:2 1-2) indices
    local -A jobs=() folder=([0-6:2]=stepped [1-2]=from1) ids=([0-6:2]="0 2 4 6" [1-2]="1 2")
    for ((i = 0; i < n; i++)); do
        names+=("image $i.pgm")
    done
    for round in missing made; do
        for arr in "${arrays[@]}"; do
            mkdir -p "$dir/${folder[$arr]}"
            printf '%s\0' "${names[@]}" > "$dir/${folder[$arr]}/list"
            jobs[$arr]=$(submit "$dir/${folder[$arr]}" --array="$arr" "$array_script" list)
        done
        for arr in "${arrays[@]}"; do
            read -r -a indices <<< "${ids[$arr]}"
            job=${jobs[$arr]}
            wait_for 120 "job $job to end" job_done "$job" "${#indices[@]}"
            want="" shares=""
            for ((k = 0; k < ${#indices[@]}; k++)); do
                t=${indices[k]}
                if [ "$round" = missing ]; then
                    want+="$t FAILED 1:0"$'\n'
                    # Task k of N: names k, k+N, ...
                    check_share "$dir/${folder[$arr]}" "$job" "$t" "$(for ((i = k; i < n; i += ${#indices[@]})); do
                        printf '%s\n' "${names[i]}"
                    done)"
                    shares+=" $t:$(((n - k + ${#indices[@]} - 1) / ${#indices[@]}))"
                else
                    want+="$t COMPLETED 0:0"$'\n'
                    check_share "$dir/${folder[$arr]}" "$job" "$t" ""
                fi
            done
            expect_states "$job" "${want%$'\n'}" "c, --array=$arr, images $round"
            if [ "$round" = missing ]; then
                say "c: --array=$arr over $n names missing: each task listed its share (task:names$shares)"
            else
                for ((i = 0; i < n; i++)); do
                    same_as_direct "$dir/${folder[$arr]}" "${names[i]}"
                done
                no_temporaries "$dir" "c, --array=$arr"
                say "c: --array=$arr: the $n images made, all converted, exact"
            fi
        done
        if [ "$round" = missing ]; then
            for ((i = 0; i < n; i++)); do
                for arr in "${arrays[@]}"; do
                    cp "$src/examples/$(sample "$i")" "$dir/${folder[$arr]}/${names[i]}"
                done
            done
        fi
    done

    # Indices with gaps: every task refuses, before anything is converted.
    mkdir "$dir/gaps"
    printf '%s\0' "${names[@]}" > "$dir/gaps/list"
    job=$(submit "$dir/gaps" --array=1,3,4 "$array_script" list)
    wait_for 120 "job $job to end" job_done "$job" 3
    expect_states "$job" $'1 FAILED 2:0\n3 FAILED 2:0\n4 FAILED 2:0' "c, --array=1,3,4"
    for t in 1 3 4; do
        grep -q '^kestralin-array: .* have gaps, so the list cannot be shared' "$dir/gaps/kestralin-${job}_$t.log" ||
            fail "c: task $t of --array=1,3,4 logged: $(cat "$dir/gaps/kestralin-${job}_$t.log")"
    done
    [ -z "$(compgen -G "$dir/gaps/kestralin-failed-*")" ] || fail "c: an array with gaps ran kestralin-batch"
    say "c: --array=1,3,4: every task refused with status 2"
}

# check_share DIR JOB TASK NAMES: the task's failure lists hold NAMES
# (lines), as escaped lines and NUL-separated.
check_share() {
    local got
    got=$(cat "$1/kestralin-failed-$2_$3.txt"; echo .)
    [ "$got" = "${4:+$4$'\n'}." ] || fail "task $3 of job $2 listed
${got%.}instead of
$4"
    got=$(tr '\0' '\n' < "$1/kestralin-failed-$2_$3.list0"; echo .)
    [ "$got" = "${4:+$4$'\n'}." ] || fail "task $3 of job $2's NUL-separated list holds
${got%.}instead of
$4"
}

# The samples in turn.
sample() {
    local -a all=(arrow-plain.pbm arrow-raw.pbm colours-plain.ppm colours-raw.ppm gradient-16bit.pgm gradient-plain.pgm gradient-raw.pgm)
    echo "${all[$1 % ${#all[@]}]}"
}

# d. With --chdir, the job runs in that folder: the names are relative to
# it, and the log and both failure lists are written there, none in the
# folder sbatch ran in. The NUL-separated list, the image mended, is the
# retry's list. kestralin's options follow the list.
check_chdir() {
    local dir=$tmp/d run=$tmp/d/run job log
    mkdir -p "$run"
    cp "$src/examples/gradient-raw.pgm" "$run/first.pgm"
    printf 'P5 4 4 255\n\001\002' > "$run/bad one.pgm"
    cp "$src/examples/colours-raw.ppm" "$run/last.ppm"
    printf '%s\0' first.pgm "bad one.pgm" last.ppm > "$run/list"
    job=$(submit "$dir" --array=0-0 --chdir=run "$array_script" list -min 0 -max 1)
    wait_for 120 "job $job to end" job_done "$job" 1
    expect_states "$job" "0 FAILED 1:0" "d"
    [ -z "$(compgen -G "$dir/kestralin*")" ] || fail "d: written in the folder sbatch ran in: $(cd "$dir" && echo kestralin*)"
    log=$(cat "$run/kestralin-${job}_0.log") || fail "d: no log in the --chdir folder"
    [ "$log" = "bad one.pgm: $(cd "$run" && kestralin "bad one.pgm" 2>&1 > /dev/null || :)" ] ||
        fail "d: the log in the --chdir folder holds '$log'"
    check_share "$run" "$job" 0 "bad one.pgm"
    same_as_direct "$run" first.pgm -min 0 -max 1
    same_as_direct "$run" last.ppm -min 0 -max 1

    cp "$src/examples/gradient-16bit.pgm" "$run/bad one.pgm"
    job=$(submit "$dir" --array=0-0 --chdir=run "$array_script" "kestralin-failed-${job}_0.list0" -min 0 -max 1)
    wait_for 120 "job $job to end" job_done "$job" 1
    expect_states "$job" "0 COMPLETED 0:0" "d, retried"
    same_as_direct "$run" "bad one.pgm" -min 0 -max 1
    check_share "$run" "$job" 0 ""
    no_temporaries "$dir" "d"
    say "d: with --chdir and -min 0 -max 1: log and failure lists in its folder; the NUL-separated list retried, the mended image converted"
}

# e. Slurm's memory limit in a version-1 control group: a 10000 x 10000
# image (1.2 GB in memory) refused in a task of 64 MiB, the small ones
# converted. The daemons restart with the cgroup task plugin.
check_memory_limit() {
    local dir=$tmp/e job log name
    local -a small=(examples/arrow-plain.pbm examples/colours-raw.ppm examples/gradient-16bit.pgm examples/gradient-raw.pgm)
    [ -f /sys/fs/cgroup/memory/memory.limit_in_bytes ] ||
        fail "e needs a version-1 memory controller at /sys/fs/cgroup/memory"
    stop_slurm
    write_config task/cgroup
    printf 'CgroupPlugin=cgroup/v1\nConstrainRAMSpace=yes\n' > "$tmp/cgroup.conf"
    start_slurm

    mkdir "$dir"
    cp -r "$src/examples" "$dir/"
    { printf 'P5 10000 10000 255\n'; head -c 100000000 /dev/zero; } > "$dir/huge.pgm"
    printf '%s\0' "${small[@]:0:2}" huge.pgm "${small[@]:2}" > "$dir/list"
    job=$(submit "$dir" --array=0-0 --mem=64M "$array_script" list)
    wait_for 120 "job $job to end" job_done "$job" 1
    expect_states "$job" "0 FAILED 1:0" "e"
    check_share "$dir" "$job" 0 huge.pgm
    log=$(cat "$dir/kestralin-${job}_0.log")
    # The room left depends on what the group holds when the program reads it.
    grep -qxE "huge\.pgm: kestralin: image too large: 10000 x 10000 pixels need 1200000000 bytes; the 67108864-byte control group's memory limit leaves [0-9]+ bytes for the image" <<< "$log" &&
        [ "$(wc -l <<< "$log")" -eq 1 ] || fail "e: the task's log holds
$log
and not the control group's refusal alone"
    [ ! -e "$dir/huge.pgm.fits" ] || fail "e: the refused image has an output"
    for name in "${small[@]}"; do
        same_as_direct "$dir" "$name"
    done
    no_temporaries "$dir" "e"
    say "e: under --mem=64M: $log"
}

# f. Six 1800 x 1800 images, 39 MB each in memory, at -j 6 in one task of
# 64 MiB: each fits alone, no two at once, so the batch must hold back the
# others and start each when there is room, and none may be refused or
# killed (Slurm would end the task OUT_OF_MEMORY, and slurmstepd or the
# batch would say so in the log). Three rounds, the outputs removed between.
check_memory_siblings() {
    local dir=$tmp/f job i round log
    mkdir "$dir"
    for ((i = 0; i < 6; i++)); do
        { printf 'P5 1800 1800 255\n'; head -c 3240000 /dev/urandom; } > "$dir/$i.pgm"
    done
    printf '%s.pgm\0' 0 1 2 3 4 5 > "$dir/list"
    for round in 1 2 3; do
        rm -f -- "$dir"/*.fits
        job=$(submit "$dir" --array=0-0 --cpus-per-task=6 --mem=64M "$array_script" list)
        wait_for 120 "job $job to end" job_done "$job" 1
        log=$(cat "$dir/kestralin-${job}_0.log")
        [ -z "$log" ] || fail "f, round $round: the task ended $(task_states "$job") and its log holds
$log"
        expect_states "$job" "0 COMPLETED 0:0" "f, round $round"
        check_share "$dir" "$job" 0 ""
        for ((i = 0; i < 6; i++)); do
            same_as_direct "$dir" "$i.pgm"
        done
        no_temporaries "$dir" "f"
    done
    say "f: six 1800 x 1800 images at -j 6 under --mem=64M, three rounds: all converted, none refused or killed"
}

main() {
    local cmd
    [ "$(id -u)" -eq 0 ] || fail "must run as root: the daemons and the control groups need it"
    for cmd in munged slurmctld slurmd sbatch scancel scontrol squeue sinfo; do
        command -v "$cmd" > /dev/null || fail "needs $cmd (Debian: apt-get install slurm-wlm munge)"
    done
    [ -x "$kestralin" ] || fail "no program at $kestralin: build it first, or name it"
    batch=$(dirname "$kestralin")/kestralin-batch
    [ -x "$batch" ] || fail "no kestralin-batch beside $kestralin: build the whole project"
    kestralin=$(realpath "$kestralin")
    batch=$(realpath "$batch")
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestralin-slurm.XXXXXX")
    trap cleanup EXIT
    # Interrupted, the daemons are still stopped.
    trap 'exit 130' INT
    trap 'exit 143' TERM
    # Every folder on the way to munged's socket must be open to all.
    chmod 755 "$tmp"
    mkdir "$tmp/bin" "$tmp/log" "$tmp/run" "$tmp/state" "$tmp/spool"
    # The jobs find both programs on PATH, as a user's would; sbatch hands
    # the submitter's environment on, SLURM_CONF included.
    ln -s "$kestralin" "$tmp/bin/kestralin"
    ln -s "$batch" "$tmp/bin/kestralin-batch"
    export PATH="$tmp/bin:$PATH" SLURM_CONF="$tmp/slurm.conf"

    start_munge
    write_config task/none
    start_slurm
    say "cluster up after $SECONDS s: node $node on $host, $(nproc) CPUs, ports $(sed -n 's/^Slurm\(ctld\|d\)Port=//p' "$tmp/slurm.conf" | paste -sd /)"
    if [ "$bench" = yes ]; then
        /usr/bin/python3 "$src/bench/batch" --kestralin "$kestralin" --batch "$batch" --slurm "${@:2}" ||
            fail "the benchmark failed"
        return 0
    fi
    check_awkward_names
    check_cancel_and_resubmit
    check_shares
    check_chdir
    check_memory_limit
    check_memory_siblings
}

main "$@"
