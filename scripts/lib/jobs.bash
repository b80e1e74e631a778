# The programs a script starts end with it. Sourced by scripts/demo, scripts/bench,
# scripts/build-release and scripts/test, after `set -euo pipefail`.
#
# kvn_run runs a program as a job of its own and waits for it; kvn_start starts one and
# leaves it running. A job is a session and process group of its own (setsid), started
# with SIGINT and SIGQUIT at their default action (bash starts a background program
# ignoring them) and the script's standard input. SIGINT, SIGTERM, SIGHUP or SIGQUIT sent
# to the script's process alone, or to its whole group (Ctrl-C at a terminal), is passed
# to every running job's group, with a SIGCONT so that a stopped one acts on it; the
# script waits, at most 5 s, until nothing of the jobs runs (their processes, every
# process below them and every process of their sessions), kills what still does
# (SIGKILL) and waits at most 5 s more, then runs what kvn_at_exit named (which removes
# its folders) and ends by that signal (status 128+n). At any other end (the last line,
# exit, a failed command) the jobs still running get SIGTERM the same way before what
# kvn_at_exit named runs.
#
# A job's session keeps what its process group and parents lose: ninja runs each
# command in a process group of its own and passes SIGINT, SIGTERM and SIGHUP on to
# them, but SIGQUIT ends ninja alone, and its commands, now children of init, are found
# by their session only. Such a process, of a job's session but neither in a job's group
# nor below a process that is, has nothing left to pass a signal on to it: it gets
# SIGTERM (and SIGCONT) as soon as it is found so, which a compiler ends on, removing its
# temporary files. A script that runs as a job (scripts/build-release under scripts/demo
# and scripts/bench) ends its own jobs so before it ends: what they leave in their own
# sessions is neither in the outer script's job's session nor below it.
#
# A job that has ended may have left processes in its session too: ninja ended alone by
# SIGQUIT, cmake --build ended by a signal while ninja builds on. Each job's id (that of
# its session) is kept from kvn_start, and the script's end ends what every kept session
# still holds, ended jobs included. An ended job's leftovers are found by their session
# id alone, and only while no process has the job's id, by this rule: the kernel hands no
# process an id that a live process still has as its session id (or group id), so while
# the session holds a process the job's id cannot go to an unrelated process; and an
# unrelated process given the id anew after the session emptied is in a session of that
# id only as that session's leader, with the id as its own process id. So at a look, a
# kept id is one of:
#   - the script's own child (the job still runs, or is a zombie not yet collected): its
#     group, its session and what runs below them are the job's;
#   - another process's id: the session emptied and the id went to another process, which
#     the script leaves alone; the id is forgotten;
#   - nobody's id: what has that session id is what the job left; where nothing has, the
#     id is forgotten, so that it is never looked for once another process may have it.
# The script looks at its kept ids whenever a job it waits for ends, and then every 0.1 s
# until its jobs have ended (a job just started may not show in /proc yet: no look then). What this rule cannot tell
# apart needs all of this between two looks at a session that still held leftovers: the
# session empties, the id comes round again (the kernel gives ids out in turn, so only
# after every other free one up to its limit), and the process given it makes a session
# of it and ends, leaving a process in that session (as a daemon does as it starts).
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
# The ids of the jobs whose sessions may still hold something (see above).
kvn_sessions=()

# kvn_at_exit COMMAND: run (eval'd) at the script's end, after its jobs have ended.
kvn_at_exit() { kvn_exit_actions+=("$1"); }

# kvn_own_temporary_folder: makes a folder of the script's own in the temporary folder
# (TMPDIR, else /tmp), named in kvn_temporary and removed at the script's end once its
# jobs have ended. The build's compiles get it as their TMPDIR, so that what a compile
# ended by a signal leaves there (an assembler file) does not stay. Ends the script
# with 1 and a line where it cannot be made.
kvn_temporary=""
kvn_own_temporary_folder() {
  # shellcheck disable=SC2016  # expanded at the script's end
  kvn_at_exit '[ -z "$kvn_temporary" ] || rm -rf -- "$kvn_temporary"'
  # shellcheck disable=SC2034  # read by the scripts that source this file
  kvn_temporary=$(mktemp -d "${TMPDIR:-/tmp}/kvn-${0##*/}.XXXXXX") || {
    echo "${0##*/}: cannot make a folder of its own in ${TMPDIR:-/tmp}" >&2
    exit 1
  }
}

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
  kvn_sessions+=("$kvn_started")
}

# kvn_run COMMAND...: runs COMMAND as a job and waits for it; its exit status. A failure
# under `set -e` reads "return ..." in $BASH_COMMAND: kvn_failed_command names it.
kvn_run() {
  kvn_start "$@"
  kvn_status=0
  wait "$kvn_started" || kvn_status=$?
  # A look at once: the job's id is forgotten now if its session holds nothing, before
  # the id may go to another process.
  kvn_read_tree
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

# A look at the kept jobs (kvn_sessions), as the top of this file says, read from /proc
# at once: the processes of the groups and sessions of the jobs that run and every
# process below them, and the processes of the sessions of ended jobs and every process
# below them (zombies left out). Their ids in kvn_tree; in kvn_loose, those of them that
# neither a running job's group nor a process of one holds (their parents ended); the
# jobs still running in kvn_running. The ids of ended jobs whose sessions hold nothing,
# and those another process now has, leave kvn_sessions.
kvn_read_tree() {
  local lines kind pid
  local -A forgotten=()
  kvn_tree=()
  kvn_loose=()
  kvn_running=()
  [ ${#kvn_sessions[@]} -gt 0 ] || return 0
  # After the name in parentheses (which may hold blanks and parentheses itself: up to
  # the last ") "): the state, the parent, the group, the session. A job's own process
  # counts also before its setsid has made it a group and a session. The process reading
  # (this command substitution's) is a child of the script too, and no job.
  lines=$(cat /proc/[0-9]*/stat 2>/dev/null | awk -v roots="${kvn_sessions[*]}" -v script="$$" -v reader="$BASHPID" '
    function add_below(set, other,    pid, added) {
      do {
        added = 0
        for (pid in parent)
          if (!(pid in set) && !(pid in other) && (parent[pid] in set)) { set[pid] = 1; added = 1 }
      } while (added)
    }
    {
      pid = $1
      rest = $0
      sub(/.*\) /, "", rest)
      split(rest, field, " ")
      parent_of[pid] = field[2]
      if (field[1] == "Z") next
      parent[pid] = field[2]
      group[pid] = field[3]
      session[pid] = field[4]
    }
    END {
      count = split(roots, given, " ")
      for (i = 1; i <= count; i++) {
        id = given[i]
        if (!(id in parent_of)) ended[id] = 1
        else if (parent_of[id] == script && id != reader) running[id] = 1
        else print "forget", id
      }
      for (pid in group) if ((pid in running) || (group[pid] in running)) held[pid] = 1
      add_below(held, none)
      for (pid in session)
        if (!(pid in held) && ((session[pid] in running) || (session[pid] in ended))) {
          loose[pid] = 1
          holding[session[pid]] = 1
        }
      add_below(loose, held)
      for (id in ended) if (!(id in holding)) print "forget", id
      for (id in running) print "running", id
      for (pid in held) print "held", pid
      for (pid in loose) print "loose", pid
    }') || true
  while read -r kind pid; do
    [ -n "$pid" ] || continue
    case "$kind" in
      forget) forgotten[$pid]=1 ;;
      running) kvn_running+=("$pid") ;;
      *)
        kvn_tree+=("$pid")
        [ "$kind" != loose ] || kvn_loose+=("$pid")
        ;;
    esac
  done <<<"$lines"
  if [ ${#forgotten[@]} -gt 0 ]; then
    local kept=()
    for pid in "${kvn_sessions[@]}"; do
      [ -n "${forgotten[$pid]:-}" ] || kept+=("$pid")
    done
    kvn_sessions=("${kept[@]}")
  fi
}

# Waits at most SECONDS until nothing of the kept jobs runs (kvn_read_tree), sending
# SIGTERM and SIGCONT to each loose process once; false when something still runs
# (kvn_tree then names it).
kvn_wait_tree() {  # SECONDS
  local deadline=$((${EPOCHREALTIME/./} + $1 * 1000000)) pid
  local -A ended=()
  for (( ; ; )); do
    kvn_read_tree
    [ ${#kvn_tree[@]} -gt 0 ] || return 0
    for pid in "${kvn_loose[@]}"; do
      [ -z "${ended[$pid]:-}" ] || continue
      ended[$pid]=1
      kill -s TERM "$pid" 2>/dev/null || true
      kill -s CONT "$pid" 2>/dev/null || true
    done
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# kvn_end_jobs SIGNAL: ends every job still running, and what every kept session still
# holds, as the top of this file says.
kvn_end_jobs() {
  local groups pid
  kvn_read_tree
  [ ${#kvn_tree[@]} -gt 0 ] || [ ${#kvn_running[@]} -gt 0 ] || return 0
  groups=("${kvn_running[@]}")
  for pid in "${groups[@]}"; do
    # A job whose setsid has not run yet is no group: its process gets the signal.
    kill -s "$1" -- "-$pid" 2>/dev/null || kill -s "$1" "$pid" 2>/dev/null || true
    kill -s CONT -- "-$pid" 2>/dev/null || true
  done
  if ! kvn_wait_tree 5; then
    kill -s KILL "${kvn_tree[@]}" 2>/dev/null || true
    kvn_wait_tree 5 || return 0
  fi
  # Every one has ended: collected, with no line about how.
  [ ${#groups[@]} -eq 0 ] || wait "${groups[@]}" 2>/dev/null || true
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
