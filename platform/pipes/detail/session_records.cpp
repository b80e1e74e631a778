#include "platform/pipes/detail/session_records.h"
#include "platform/base/detail/folder_entries.h"
#include "platform/base/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace kvn::platform::detail {
namespace {

struct record_name {
  pid_t pid = 0;
  unsigned long long start = 0;
};

// "<pid>.<start>.<tag>"; nullopt for any other name.
std::optional<record_name> parse_name(std::string_view name) {
  record_name parsed;
  const char* end = name.data() + name.size();
  auto [after_pid, ec1] = std::from_chars(name.data(), end, parsed.pid);
  if (ec1 != std::errc() || after_pid == end || *after_pid != '.' || parsed.pid <= 0) return std::nullopt;
  auto [after_start, ec2] = std::from_chars(after_pid + 1, end, parsed.start);
  if (ec2 != std::errc() || after_start == end || *after_start != '.') return std::nullopt;
  return parsed;
}

flock whole_file(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// Whether some open file description holds a lock on the file.
bool is_locked(int fd) {
  flock probe = whole_file(F_WRLCK);
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

std::optional<DWORD> read_session(int fd) {
  char text[32];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text, text + n, value);
  if (ec != std::errc() || end == text || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<DWORD>(value);
}

// Whether the file `st`, found at a record's name of the sessions folder `dirfd`, may be
// one of the layer's records: a regular file that neither group nor others may write
// (the layer makes none so) and none of the machine's fixed files linked there. A second
// link alone says nothing: a backup made with hard links gives every record one.
bool may_be_record(int dirfd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  if (st.st_nlink < 2) return true;
  const int machine_fd = ::openat(dirfd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (machine_fd < 0) return false;
  const bool fixed = fixed_shared_file_elsewhere(machine_fd, st, "sessions", "");
  ::close(machine_fd);
  return !fixed;
}

// Opens the record `file` of the folder `dirfd` without following a link and without
// waiting for a writer (O_NONBLOCK: a FIFO under a record's name holds no query); -1
// when it can't be opened or may be no record. Looked at before it is opened, so that no
// other file (one whose POSIX locks this process holds, such as the registry's store)
// is opened and closed here; `st` gets its status.
int open_record(int dirfd, const char* file, int access, struct stat& st) {
  if (::fstatat(dirfd, file, &st, AT_SYMLINK_NOFOLLOW) != 0 || !may_be_record(dirfd, st)) return -1;
  const int fd = ::openat(dirfd, file, access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat opened{};
  if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
    ::close(fd);
    return -1;
  }
  if (fd >= 0) st = opened;
  return fd;
}

// One record when it belongs to a live process, else nullopt.
std::optional<session_record> live_record(int dirfd, const char* file, const record_name& name) {
  struct stat st{};
  const int fd = open_record(dirfd, file, O_RDONLY, st);
  if (fd < 0) return std::nullopt;
  std::optional<session_record> record;
  if (is_locked(fd) && process_start_time(name.pid) == name.start && process_account(name.pid) == st.st_uid) {
    if (auto session = read_session(fd)) record = session_record{name.pid, *session, st.st_uid, st.st_ctim, file};
  }
  ::close(fd);
  return record;
}

// Calls visit(file name, parsed name) for each entry of the folder `dirfd` named as a
// record, listed through a descriptor of its own (`dirfd` may be an O_PATH one).
template <typename Visit>
void for_each_record(int dirfd, Visit visit) {
  for_each_entry(dirfd, [&](const dirent& entry) {
    if (auto name = parse_name(entry.d_name)) visit(entry.d_name, *name);
  });
}

// Removes records whose process has ended, whoever made them (the machine's owner removes
// root's, root the owner's; the sessions folder lets either). A record this process may
// write goes once it takes the record's lock, which no live record's process lets it
// have. Another account's record is only read: it goes when nobody holds its lock and the
// process its name gives is gone, which no process can bring back (only that process
// makes a record of that name), so that no lock of its own is needed to remove it.
void remove_ended(int dirfd) {
  for_each_record(dirfd, [dirfd](const char* file, const record_name& name) {
    struct stat st{};
    int fd = open_record(dirfd, file, O_RDWR, st);
    if (fd >= 0) {
      flock lock = whole_file(F_WRLCK);
      if (fcntl(fd, F_OFD_SETLK, &lock) == 0) {
        ::unlinkat(dirfd, file, 0);
        lock = whole_file(F_UNLCK);  // a child forked meanwhile keeps no lock through its copy
        fcntl(fd, F_OFD_SETLK, &lock);
      }
      ::close(fd);
      return;
    }
    fd = open_record(dirfd, file, O_RDONLY, st);
    if (fd < 0) return;  // not a record file, or gone already
    if (!is_locked(fd) && process_start_time(name.pid) != name.start) {
      // Only the file looked at: whatever took its name since is left alone.
      struct stat there{};
      if (::fstatat(dirfd, file, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == st.st_dev &&
          there.st_ino == st.st_ino)
        ::unlinkat(dirfd, file, 0);
    }
    ::close(fd);
  });
}

}  // namespace

std::optional<unsigned long long> process_start_time(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view line(text, static_cast<std::size_t>(n));
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  std::size_t pos = line.rfind(')');
  if (pos == std::string_view::npos) return std::nullopt;
  // Field 22 is the start time; the field after ')' is field 3.
  int field = 2;
  std::size_t i = pos + 1;
  while (i < line.size() && field < 22) {
    while (i < line.size() && line[i] == ' ') ++i;
    ++field;
    if (field == 22) break;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  unsigned long long start = 0;
  auto [end, ec] = std::from_chars(line.data() + i, line.data() + line.size(), start);
  if (ec != std::errc()) return std::nullopt;
  return start;
}

std::optional<uid_t> process_account(pid_t pid) {
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

bool made_before(const session_record& a, const session_record& b) {
  if (a.made.tv_sec != b.made.tv_sec) return a.made.tv_sec < b.made.tv_sec;
  if (a.made.tv_nsec != b.made.tv_nsec) return a.made.tv_nsec < b.made.tv_nsec;
  return a.name < b.name;
}

bool record_at_name(int sessions_folder, const std::string& name, int fd) {
  struct stat there{};
  struct stat own{};
  return ::fstatat(sessions_folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &own) == 0 &&
         there.st_dev == own.st_dev && there.st_ino == own.st_ino;
}

int register_session(int sessions_folder, DWORD session, std::string* record_name) {
  remove_ended(sessions_folder);
  const auto start = process_start_time(getpid());
  if (!start) return -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned long long tag = 0;
    if (getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag)) tag ^= reinterpret_cast<std::uintptr_t>(&tag);
    char name[96];
    std::snprintf(name, sizeof name, "%d.%llu.%016llx", static_cast<int>(getpid()), *start, tag);
    // Made by this process and kept its own: a record counts only while it belongs to
    // its process's uid, so a root service's record is not given to the folder's owner.
    int fd = ::openat(sessions_folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    const std::string text = std::to_string(session) + "\n";
    flock lock = whole_file(F_RDLCK);
    // Another process's clean-up may remove the file before it is locked: then start over.
    // Locked before the session is written, so that a record whose session can be read is
    // live from the time it was written (made_before orders by that time).
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0 && record_at_name(sessions_folder, name, fd) && ::fchmod(fd, 0644) == 0 &&
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
      if (record_name != nullptr) *record_name = name;
      return fd;  // the descriptor stays open, and the record with it, until the process ends
    }
    ::unlinkat(sessions_folder, name, 0);
    ::close(fd);
  }
  return -1;
}

std::vector<session_record> live_session_records(int sessions_folder) {
  std::vector<session_record> records;
  for_each_record(sessions_folder, [&](const char* file, const record_name& name) {
    if (auto record = live_record(sessions_folder, file, name)) records.push_back(std::move(*record));
  });
  return records;
}

}  // namespace kvn::platform::detail
