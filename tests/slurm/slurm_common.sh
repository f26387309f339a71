# shellcheck shell=bash
# What the Slurm tests share, sourced by each after check_common.sh: a private Slurm in a scratch
# directory. Its munged has its own key and socket, slurmctld and slurmd their own ports, state,
# spool, logs and pid files, and the clients find it through SLURM_CONF; nothing outside the
# scratch directory is read or written, so it can run beside other jobs and beside another copy of
# itself. stop_slurm stops every daemon started here by the pid in its pid file.

skip() {
    echo "skipped: $*"
    exit 77
}

# Skips the test unless it runs as root with Open MPI allowed to, and installs what is missing.
require_slurm_root() {
    [ "$(id -u)" -eq 0 ] || skip "the Slurm daemons run as root here"
    [ -n "${OMPI_ALLOW_RUN_AS_ROOT:-}" ] && [ -n "${OMPI_ALLOW_RUN_AS_ROOT_CONFIRM:-}" ] ||
        skip "Open MPI runs as root only with OMPI_ALLOW_RUN_AS_ROOT and" \
            "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM set"
    ensure_packages "${SLURM_PACKAGES[@]}"
    id munge >/dev/null 2>&1 || fail "the munge package made no munge user"
}

# The pid files of the daemons started so far, and the program each must be.
daemonPidFiles=()
daemonNames=()

# Stops each daemon by the pid in its pid file, last started first: TERM, up to 10 s to end, then
# KILL. A pid whose process is no longer that program is left alone. Jobs still running (after a
# check that timed out) are cancelled first, so that no job step outlives its slurmd; the
# arguments are the words that run a client where the controller is.
#   stop_slurm [COMMAND PREFIX...]
stop_slurm() {
    local i pidFile name pid tries jobs
    if [ "${#daemonPidFiles[@]}" -gt 0 ] && [ -f "${SLURM_CONF:-}" ]; then
        jobs=$(timeout 10 "$@" squeue -h -o %i 2>/dev/null)
        if [ -n "$jobs" ]; then
            # shellcheck disable=SC2086 # one job id a word
            timeout 10 "$@" scancel $jobs
            for ((tries = 0; tries < 20; tries++)); do
                [ -n "$(timeout 10 "$@" squeue -h -o %i 2>/dev/null)" ] || break
                sleep 0.5
            done
        fi
    fi
    for ((i = ${#daemonPidFiles[@]} - 1; i >= 0; i--)); do
        pidFile=${daemonPidFiles[$i]} name=${daemonNames[$i]}
        pid=$(cat "$pidFile" 2>/dev/null) || continue
        [[ $pid =~ ^[1-9][0-9]*$ ]] || continue
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] || continue
        kill -TERM "$pid" 2>/dev/null
        for ((tries = 0; tries < 100; tries++)); do
            [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] || break
            sleep 0.1
        done
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != "$name" ] || kill -KILL "$pid" 2>/dev/null
    done
}

# Waits up to SECONDS for FILE to hold the pid of a running NAME, and remembers it for stop_slurm.
#   await_pid_file FILE NAME SECONDS LOG
await_pid_file() {
    local file=$1 name=$2 limit=$3 log=$4 pid tries
    daemonPidFiles+=("$file") daemonNames+=("$name")
    for ((tries = 0; tries < limit * 10; tries++)); do
        pid=$(cat "$file" 2>/dev/null) &&
            [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] && return 0
        sleep 0.1
    done
    [ ! -f "$log" ] || tail -n 20 "$log"
    fail "$name did not start within $limit s (no pid file $file of a running $name)"
}

# A TCP port that nothing listens on, from a range well above the usual services.
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 20000))
        [ -n "$(ss -Htan "( sport = :$port )" 2>/dev/null)" ] || break
    done
    echo "$port"
}

# Makes the scratch directory and starts munged in it, as the munge user, with a fresh key.
# Sets scratch and mungeSocket.
start_munge() {
    scratch=$(mktemp -d /tmp/distmatrix-slurm.XXXXXX) || fail "cannot make a scratch directory"
    # munged and the daemons walk the path to their socket: every directory on it must be
    # searchable, and none writable by others.
    chmod 755 "$scratch"
    mkdir "$scratch/munge"
    head -c 1024 /dev/urandom >"$scratch/munge/munge.key"
    chown -R munge:munge "$scratch/munge"
    chmod 400 "$scratch/munge/munge.key"
    mungeSocket=$scratch/munge/munge.socket
    runuser -u munge -- munged --socket="$mungeSocket" --key-file="$scratch/munge/munge.key" \
        --pid-file="$scratch/munge/munged.pid" --log-file="$scratch/munge/munged.log" \
        --seed-file="$scratch/munge/munged.seed" ||
        fail "munged did not start: $(tail -n 5 "$scratch/munge/munged.log" 2>/dev/null)"
    await_pid_file "$scratch/munge/munged.pid" munged 10 "$scratch/munge/munged.log"
}

# Writes $scratch/slurm.conf for a controller on CONTROLLER (a host name) at ADDRESS, and exports
# SLURM_CONF; the NodeName lines follow on standard input. The nodes form the partition debug.
#   write_slurm_conf CONTROLLER ADDRESS NODELIST
write_slurm_conf() {
    local controller=$1 address=$2 nodeList=$3
    mkdir -p "$scratch/state" "$scratch/tmp"
    {
        echo "ClusterName=distmatrix-test"
        # Job ids of their own: Open MPI names the shared memory of a job's ranks on a host by the
        # job, and two copies of the test that both ran a job 1 on this machine crashed each
        # other's ranks in MPI_Init. The process id keeps concurrent copies a thousand jobs apart.
        echo "FirstJobId=$(($$ % 60000 * 1000 + 1))"
        echo "SlurmctldHost=$controller($address)"
        echo "SlurmctldPort=$(free_port)"
        echo "SlurmdPort=$(free_port)"
        echo "SlurmUser=root"
        echo "AuthType=auth/munge"
        echo "CredType=cred/munge"
        echo "AuthInfo=socket=$mungeSocket"
        echo "StateSaveLocation=$scratch/state"
        echo "SlurmctldPidFile=$scratch/slurmctld.pid"
        echo "SlurmctldLogFile=$scratch/slurmctld.log"
        # One spool, pid file and log per node; %n is the node's name.
        echo "SlurmdSpoolDir=$scratch/slurmd-%n"
        echo "SlurmdPidFile=$scratch/slurmd-%n.pid"
        echo "SlurmdLogFile=$scratch/slurmd-%n.log"
        # The jobs' temporary files, those of PMIx among them, named by job and step only: nodes
        # that share a machine each mount a directory of their own here.
        echo "TmpFS=$scratch/tmp"
        # No cgroups and no systemd: processes are tracked by their parents, and ranks are bound
        # to cores by sched_setaffinity (task/affinity), so that --cpu-bind takes effect.
        echo "ProctrackType=proctrack/linuxproc"
        echo "TaskPlugin=task/affinity"
        echo "SelectType=select/cons_tres"
        echo "SelectTypeParameters=CR_Core"
        echo "JobAcctGatherType=jobacct_gather/none"
        echo "AccountingStorageType=accounting_storage/none"
        echo "MailProg=/bin/true"
        echo "ReturnToService=2"
        # Finished jobs stay visible to scontrol show job for the whole test.
        echo "MinJobAge=3600"
        echo "SlurmdTimeout=60"
        cat
        echo "PartitionName=debug Nodes=$nodeList Default=YES MaxTime=INFINITE State=UP"
    } >"$scratch/slurm.conf"
    export SLURM_CONF=$scratch/slurm.conf
}

# Waits up to SECONDS for sinfo to show COUNT nodes idle.
#   await_idle COUNT SECONDS [COMMAND PREFIX...]
await_idle() {
    local count=$1 limit=$2 tries idle
    shift 2
    for ((tries = 0; tries < limit * 2; tries++)); do
        idle=$("$@" sinfo -h -N -t idle -o '%N' 2>/dev/null | sort -u | wc -l)
        [ "$idle" -ge "$count" ] && return 0
        sleep 0.5
    done
    "$@" sinfo -N 2>&1
    tail -n 20 "$scratch"/slurm*.log
    fail "fewer than $count nodes idle after $limit s"
}

# The value of FIELD in scontrol show job's one-line record of job ID.
#   job_field ID FIELD [COMMAND PREFIX...]
job_field() {
    local id=$1 field=$2
    shift 2
    "$@" scontrol show job -o "$id" | tr ' ' '\n' | sed -n "s/^$field=//p"
}
