#include "platform/base/detail/server_name_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/detail/fd_holder.h"
#include "platform/base/layer_lines.h"
#include "platform/base/lock_holder.h"
#include "platform/base/machine.h"

namespace kvn::platform::detail {

namespace {

void say(const server_name_place& place, const std::string& text) { say_line(place.area, text); }

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a file";
  return "a device";
}

// Removes what is at `name` (a folder only when empty). True when the name is free now.
// Otherwise says what stays, whose it is and why; `what` is how lines call the name.
bool remove_entry(const server_name_place& place, const std::string& name, const char* what) {
  struct stat st{};
  if (::fstatat(place.dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (::unlinkat(place.dirfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT)
    return true;
  const int error = errno;
  say(place, std::string(what) + " " + place.shown + "/" + name + " is " + kind_of(st.st_mode) + " of " +
                 account_of(st.st_uid) + " and can't be removed (" +
                 (error == ENOTEMPTY || error == EEXIST ? "it is not empty" : std::strerror(error)) + "); " +
                 place.not_served);
  return false;
}

// Opens the lock file `name`, making it when missing (`made`): -1 with errno otherwise.
int open_lock_file(const server_name_place& place, const std::string& name, bool& made) {
  constexpr int always = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(place.dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | always, 0644);
  made = fd >= 0;
  if (fd >= 0) {
    ::fchmod(fd, 0644);  // whatever the umask
    return fd;
  }
  if (errno != EEXIST) return -1;
  fd = ::openat(place.dirfd, name.c_str(), O_RDWR | always);
  // Another account's lock file: read-only will do for the lock.
  if (fd < 0 && errno == EACCES) fd = ::openat(place.dirfd, name.c_str(), O_RDONLY | always);
  return fd;
}

// What the lock file open at `fd` (status `st`) at a server's name says of itself: the
// name's own (it records the name, with or without the newline an earlier build left
// out), not the name's (one of the layer's fixed files, or a file recording another
// name: a link of another server's lock file), or nothing yet (empty, or part of the
// name: its maker has not written it all).
enum class recorded_name { own, other, none_yet };

recorded_name name_recorded(const server_name_place& place, const struct stat& st, int fd, const std::string& name) {
  const fd_holder machine_fd(::openat(place.dirfd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (machine_fd.get() >= 0 && fixed_shared_file_elsewhere(machine_fd.get(), st, "", "")) return recorded_name::other;
  const std::string whole = name + "\n";
  std::string text(whole.size() + 1, '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  if (got < 0) return recorded_name::other;
  text.resize(static_cast<std::size_t>(got));
  if (text == name || text == whole) return recorded_name::own;
  return whole.starts_with(text) ? recorded_name::none_yet : recorded_name::other;
}

}  // namespace

taken_name_lock take_server_name_lock(const server_name_place& place, const std::string& name,
                                      const std::string& recorded, bool find_holder) {
  taken_name_lock taken;
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool made = false;
    int fd = open_lock_file(place, name, made);
    if (fd < 0) {
      const int error = errno;
      struct stat there{};
      if (::fstatat(place.dirfd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && error == ENOENT) continue;  // removed since it was seen
        return taken;  // nothing there, and it can't be made (no rights, a read-only file system)
      }
    }
    struct stat kind{};
    recorded_name says = recorded_name::none_yet;
    if (fd >= 0 && (::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode) ||
                    (!made && (says = name_recorded(place, kind, fd, recorded)) == recorded_name::other))) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      // A link, a folder, a FIFO or a socket, or a file this account can't open: not
      // what a server makes. Nor is a file that records another name or is one of the
      // layer's fixed files (linked there by some process): its lock is never tried, and
      // the name is removed (the file's other names stay).
      if (!remove_entry(place, name, "the lock file")) return taken;
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      taken.busy = true;
      if (find_holder) {
        const lock_holder holder = find_lock_holder(fd, lock_request::flock, F_WRLCK);
        taken.holder = describe(holder);
        taken.holder_known = holder.found == lock_holder::state::live;
        taken.holder_uid = holder.uid;
      }
      ::close(fd);
      return taken;
    }
    // The holder that ended may have removed the file meanwhile: the lock counts only
    // on the file that the name still leads to.
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::fstatat(place.dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      if (!made && says == recorded_name::none_yet) {
        // Free and recording no name: its maker ended before it wrote one (or an earlier
        // build's server, which wrote none, left it). Made anew: a server writes its name
        // only into a file it made.
        ::unlinkat(place.dirfd, name.c_str(), 0);
        ::close(fd);
        continue;
      }
      if (made) {
        const std::string whole = recorded + "\n";
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, whole.data(), whole.size(), 0);
      } else if ((held.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (held.st_uid == ::geteuid() || ::geteuid() == 0)) {
        // An earlier build's lock file, as open as an opened machine's folder: another
        // account could link it anywhere. The flock needs no write.
        ::fchmod(fd, held.st_mode & 0644);
      }
      taken.fd = fd;
      taken.made = made;
      return taken;
    }
    ::close(fd);
  }
  taken.busy = true;
  taken.holder = describe(lock_holder{});
  return taken;
}

std::string server_name_holder(const server_name_place& place, const std::string& name, const std::string& recorded) {
  const int fd = ::openat(place.dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  std::string said;
  // Looked at, not tried: a lock of this process's own, however short, could refuse another
  // process's take of the name.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && name_recorded(place, st, fd, recorded) != recorded_name::other)
    if (const lock_holder holder = find_lock_holder(fd, lock_request::flock, F_WRLCK);
        holder.found != lock_holder::state::none)
      said = describe(holder);
  ::close(fd);
  return said;
}

bool clear_server_name_entry(const server_name_place& place, const std::string& name) {
  return remove_entry(place, name, "the socket file");
}

}  // namespace kvn::platform::detail
