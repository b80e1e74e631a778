# The programs a script starts end with it. Sourced by scripts/demo, scripts/bench,
# scripts/build-release and scripts/test, after `set -euo pipefail`.
#
# kvn_run runs a program as a job of its own and waits for it; kvn_start starts one and
# leaves it running. A job is a session and process group of its own (setsid), started
# with SIGINT and SIGQUIT at their default action (bash starts a background program
# ignoring them) and the script's standard input. SIGINT, SIGTERM, SIGHUP or SIGQUIT sent
# to the script's process alone, or to its whole group (Ctrl-C at a terminal), is passed
# to every running job's group, with a SIGCONT so that a stopped one acts on it; the
# script waits, at most 5 s, until nothing of the jobs runs (their processes and every
# process below them), kills what still does (SIGKILL) and waits at most 5 s more, then
# runs what kvn_at_exit named (which removes its folders) and ends by that signal
# (status 128+n). At any other end (the last line, exit, a failed command) the jobs still
# running get SIGTERM the same way before what kvn_at_exit named runs.
#
# bash runs a trap only once the program it waits for in the foreground has ended, so a
# program run in the foreground never hears a signal sent to the script; a `wait` for a
# background job is cut short by one, which is why every job is one. A program that has
# to ask at the terminal (sudo in scripts/bootstrap) runs in the foreground instead: a
# job has no terminal. What a quick filter of the script does in the foreground ends
# before the script acts on the signal.

kvn_exit_actions=()
kvn_stopping=""
kvn_started=""

# kvn_at_exit COMMAND: run (eval'd) at the script's end, after its jobs have ended.
kvn_at_exit() { kvn_exit_actions+=("$1"); }

# kvn_start [--input FILE] COMMAND...: starts COMMAND as a job; kvn_started is its
# process id (that of its group). With --input its standard input is FILE, opened by the
# job (a FIFO's open waits there, not in the script).
kvn_start() {
  if [ "${1:-}" = --input ]; then
    local input=$2
    shift 2
    env --default-signal=INT,QUIT setsid "$@" <"$input" &
  else
    env --default-signal=INT,QUIT setsid "$@" <&0 &
  fi
  kvn_started=$!
}

# kvn_run COMMAND...: runs COMMAND as a job and waits for it; its exit status. A failure
# under `set -e` reads "return ..." in $BASH_COMMAND: kvn_failed_command names it.
kvn_run() {
  kvn_start "$@"
  kvn_status=0
  wait "$kvn_started" || kvn_status=$?
  [ "$kvn_status" = 0 ] || kvn_last_failed="$*"
  return "$kvn_status"
}

# kvn_failed_command TEXT: TEXT ($BASH_COMMAND in an ERR trap), or the command kvn_run ran
# where TEXT is kvn_run's own return.
kvn_failed_command() {
  if [ "$1" = 'return "$kvn_status"' ] && [ -n "${kvn_last_failed:-}" ]; then
    printf '%s\n' "$kvn_last_failed"
  else
    printf '%s\n' "$1"
  fi
}

# The processes of the process groups given and every process below them (zombies left
# out): their ids in kvn_tree, read from /proc at once.
kvn_read_tree() {
  local pids
  # After the name in parentheses: the state, the parent, the group. A job's own process
  # counts also before its setsid has made it a group.
  pids=$(cat /proc/[0-9]*/stat 2>/dev/null | awk -v roots="$*" '
    {
      pid = $1
      rest = $0
      sub(/.*\) /, "", rest)
      split(rest, field, " ")
      if (field[1] == "Z") next
      parent[pid] = field[2]
      group[pid] = field[3]
    }
    END {
      count = split(roots, given, " ")
      for (i = 1; i <= count; i++) root[given[i]] = 1
      for (pid in group) if ((pid in root) || (group[pid] in root)) tree[pid] = 1
      do {
        added = 0
        for (pid in parent) if (!(pid in tree) && (parent[pid] in tree)) { tree[pid] = 1; added = 1 }
      } while (added)
      for (pid in tree) print pid
    }') || true
  # shellcheck disable=SC2206
  kvn_tree=($pids)
}

# Waits at most SECONDS until nothing of the process groups given and below them runs;
# false when something still does (kvn_tree then names it).
kvn_wait_tree() {  # SECONDS GROUP...
  local deadline=$((${EPOCHREALTIME/./} + $1 * 1000000))
  shift
  for (( ; ; )); do
    kvn_read_tree "$@"
    [ ${#kvn_tree[@]} -gt 0 ] || return 0
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# kvn_end_jobs SIGNAL: ends every job still running as the top of this file says.
kvn_end_jobs() {
  local groups pid
  # shellcheck disable=SC2207
  groups=($(jobs -p))
  [ ${#groups[@]} -gt 0 ] || return 0
  for pid in "${groups[@]}"; do
    # A job whose setsid has not run yet is no group: its process gets the signal.
    kill -s "$1" -- "-$pid" 2>/dev/null || kill -s "$1" "$pid" 2>/dev/null || true
    kill -s CONT -- "-$pid" 2>/dev/null || true
  done
  if ! kvn_wait_tree 5 "${groups[@]}"; then
    kill -s KILL "${kvn_tree[@]}" 2>/dev/null || true
    kvn_wait_tree 5 "${groups[@]}" || return 0
  fi
  # Every one has ended: collected, with no line about how.
  wait "${groups[@]}" 2>/dev/null || true
}

kvn_run_exit_actions() {
  local action
  for action in "${kvn_exit_actions[@]}"; do
    eval "$action" || true
  done
  kvn_exit_actions=()
}

kvn_on_signal() {  # SIGNAL
  # A second signal while the first is handled changes nothing.
  [ -z "$kvn_stopping" ] || return 0
  kvn_stopping=$1
  kvn_end_jobs "$1"
  kvn_run_exit_actions
  trap - EXIT "$1"
  # bash ends by SIGQUIT with 131 and no core of its own; should a signal not end it,
  # the exit code is the same.
  [ "$1" != QUIT ] || ulimit -c 0
  kill -s "$1" "$$"
  exit $((128 + $(kill -l "$1")))
}

kvn_on_exit() {
  local status=$?
  [ -z "$kvn_stopping" ] || return "$status"
  kvn_stopping=EXIT
  kvn_end_jobs TERM
  kvn_run_exit_actions
  return "$status"
}

for kvn_signal in INT TERM HUP QUIT; do
  # shellcheck disable=SC2064
  trap "kvn_on_signal $kvn_signal" "$kvn_signal"
done
unset kvn_signal
trap kvn_on_exit EXIT
