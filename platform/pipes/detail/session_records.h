// The machine's session records: each process that uses the machine keeps one file in
// the machine's sessions/ folder while it lives, named "<pid>.<start time>.<tag>" and
// holding its session number. The process keeps an open-file-description read lock on
// it, so a record whose lock can be taken belongs to a process that has ended (even by
// SIGKILL) and counts for nothing. No decision rests on a record's link count: a backup
// made with hard links (cp -al) gives each a second link and changes nothing. The folder
// is given as a descriptor (O_PATH will do): every record is listed, opened, made and
// removed relative to it, never followed through a link, and only regular files count.
// A record is mode 0644 whatever the maker's umask: every account that uses the machine
// reads it, none but its maker writes it; a file group or others may write is no record.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform::detail {

struct session_record {
  pid_t pid = 0;
  DWORD session = 0;
  uid_t uid = 0;         // the record's (and its process's) account
  timespec made{};       // when its session was written (the file's status change time)
  std::string name;      // its file name
};

// Writes this process's record into the folder `sessions_folder` and removes records of ended
// processes; the record stays while the process lives, or until the returned
// descriptor is closed. Quietly does nothing (-1) when the folder can't be written.
// `name` (when given) gets the record's file name.
int register_session(int sessions_folder, DWORD session, std::string* name = nullptr);

// Whether the name `name` of the folder `sessions_folder` still leads to the file `fd`
// opens: a record removed there (an ended process's, or taken over) is one no longer,
// whatever links to its file a backup keeps elsewhere.
bool record_at_name(int sessions_folder, const std::string& name, int fd);

// Whether record `a` was made before record `b`: by the time its session was written, then
// by name, so that every process orders two records alike. A status change time can only
// move later (any change of the file sets it to now), so no account moves its record ahead.
bool made_before(const session_record& a, const session_record& b);

// The records of live processes in `sessions_folder`. A record counts only when its
// process still runs, started when the name says and belongs to the record's owner.
std::vector<session_record> live_session_records(int sessions_folder);

// The account a process runs as (the owner of /proc/<pid>), nullopt when there is no such process.
std::optional<uid_t> process_account(pid_t pid);

// The start time of a process in clock ticks since boot (/proc/<pid>/stat), nullopt when
// there is no such process.
std::optional<unsigned long long> process_start_time(pid_t pid);

}  // namespace kvn::platform::detail
