#include "platform/base/detail/server_name_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/base/detail/fd_holder.h"
#include "platform/base/layer_lines.h"
#include "platform/base/lock_holder.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/files/detail/gate_file.h"

namespace kvn::platform::detail {

namespace {

// 16 hex digits from the kernel's random source: a part of a name no other process
// foresees. Empty where the source gives none now.
std::string random_part() {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) return {};
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  return hex;
}

}  // namespace

int remove_judged_entry(int dirfd, const std::string& name, const struct stat& judged, std::string* stranded) {
  if (stranded != nullptr) stranded->clear();
  // A fresh name no other process foresees (a random part), of the reserved form no call
  // of the layer makes or looks up, beneath the same folder descriptor: the rename moves
  // whatever is at the name now, and only then is it looked at. The sticky folder lets
  // the folder's owner (and root) rename any entry in it, any other account its own.
  std::string aside;
  for (int tries = 0;; ++tries) {
    const std::string random = random_part();
    if (random.empty()) return EAGAIN;
    aside = ".left-by-" + std::to_string(judged.st_uid) + "-" + std::to_string(judged.st_ino) + "-" + random;
    if (::renameat2(dirfd, name.c_str(), dirfd, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST || tries == 3) return errno;
  }
  struct stat moved{};
  const bool same = ::fstatat(dirfd, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
                    moved.st_ino == judged.st_ino && moved.st_dev == judged.st_dev;
  int error = ESTALE;
  if (same) {
    if (::unlinkat(dirfd, aside.c_str(), S_ISDIR(moved.st_mode) ? AT_REMOVEDIR : 0) == 0) return 0;
    error = errno;
  }
  // Not what was judged (put at the name since), or what can't be removed (a folder with
  // entries): back at its name. Where the name was taken meanwhile it stays aside, under
  // a reserved name the fits look at.
  if (::renameat2(dirfd, aside.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT &&
      stranded != nullptr)
    *stranded = aside;
  return error;
}

int take_entry_aside(int dirfd, const std::string& name, const struct stat& judged, std::string& left,
                     std::string* stranded) {
  left.clear();
  int error = remove_judged_entry(dirfd, name, judged, stranded);
  if (error != ENOTEMPTY && error != EEXIST) return error;
  if (!S_ISDIR(judged.st_mode)) return error;
  // A name another account could foresee is tried first, so that what is left there is
  // found again by its maker's uid and inode; one with a random part where it is taken.
  const std::string reserved = ".left-by-" + std::to_string(judged.st_uid) + "-" + std::to_string(judged.st_ino);
  std::string aside = reserved;
  for (int tries = 0;; ++tries) {
    if (::renameat2(dirfd, name.c_str(), dirfd, aside.c_str(), RENAME_NOREPLACE) == 0) {
      struct stat moved{};
      if (::fstatat(dirfd, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
          (moved.st_ino != judged.st_ino || moved.st_dev != judged.st_dev)) {
        // Put at the name since: back where it was, or left under the reserved name where
        // the name was filled again meanwhile.
        if (::renameat2(dirfd, aside.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT &&
            stranded != nullptr)
          *stranded = aside;
        return ESTALE;
      }
      left = aside;
      return 0;
    }
    error = errno;
    if (error != EEXIST || tries == 4) return error;
    const std::string random = random_part();
    if (random.empty()) return EAGAIN;
    aside = reserved + "-" + random;
  }
}

const char* entry_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a file";
  return "a device";
}

namespace {

void say(const server_name_place& place, const std::string& text) { say_line(place.area, text); }

const char* kind_of(mode_t mode) { return entry_kind(mode); }

// Removes what is at `name` (a folder only when empty), while the name still leads to what
// was looked at. True when the name is free now. Otherwise says what stays, whose it is
// and why; `what` is how lines call the name.
bool remove_entry(const server_name_place& place, const std::string& name, const char* what) {
  struct stat st{};
  if (::fstatat(place.dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  const int error = remove_judged_entry(place.dirfd, name, st);
  if (error == 0 || error == ENOENT) return true;
  if (error == ESTALE) {  // put there since: the caller looks again
    errno = ESTALE;
    return false;
  }
  say(place, std::string(what) + " " + place.shown + "/" + name + " is " + kind_of(st.st_mode) + " of " +
                 account_of(st.st_uid) + " and can't be removed (" +
                 (error == ENOTEMPTY || error == EEXIST ? "it is not empty" : std::strerror(error)) + "); " +
                 place.not_served);
  errno = 0;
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

// Takes the exclusive flock of the lock file open at `fd`. A try that fails is followed by
// a shared one: where that is had, only looks hold the file (a server takes it exclusive),
// and it is let go of and the exclusive lock tried again, at pauses growing from a yield to
// 8 ms, until `until`. False while a server holds it (the shared try fails too), or looks
// still do at `until`.
bool take_past_looks(int fd, gate_clock::time_point until) {
  for (int pause = 0;; ++pause) {
    int tried;
    while ((tried = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (tried == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    {
      const server_lock_look look(fd);
      if (!look.free()) return false;  // a server's hold
    }
    if (gate_clock::now() >= until) return false;
    if (pause < 3)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(8, 1 << std::min(pause - 3, 3))));
  }
}

}  // namespace

taken_name_lock take_server_name_lock(const server_name_place& place, const std::string& name,
                                      const std::string& recorded, bool find_holder) {
  taken_name_lock taken;
  const uid_t self = ::geteuid();
  // The machine's account: the owner of the place (the machine folder's owner; root gives
  // what it makes there to the owner).
  struct stat folder{};
  const uid_t machines = ::fstat(place.dirfd, &folder) == 0 ? folder.st_uid : self;
  const bool removes_any = self == 0 || self == machines;
  // The name is busy: `find()` tells who holds its lock.
  const auto held = [&](const auto& find) {
    taken.busy = true;
    if (find_holder) {
      const lock_holder holder = find();
      taken.holder = describe(holder);
      taken.holder_known = holder.found == lock_holder::state::live;
      taken.holder_uid = holder.uid;
    }
    return taken;
  };
  const auto busy = [&](int fd) {
    held([&] { return find_lock_holder(fd, lock_request::flock, F_WRLCK); });
    ::close(fd);
    return taken;
  };
  // Lets go of a lock this call took but doesn't keep, before the close: a child forked
  // meanwhile would keep it through its copy of the description.
  const auto let_go = [](int fd) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  };
  // The name's limit for looks: a take that meets only shared locks (looks at the file,
  // server_lock_look) tries again until then rather than answer busy.
  const auto looks_until = gate_deadline();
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
      // A file this account can't open even to read (another account's, 0600): a lock the
      // kernel lists on it is a live process's, which keeps the name busy; with none listed
      // it was left by processes that have ended, and is removed below.
      if (error == EACCES && S_ISREG(there.st_mode)) {
        if (const auto listed = locks_listed({{there.st_dev, there.st_ino}}); !listed || (*listed)[0])
          return held([&] { return find_lock_holder_of(there, lock_request::flock, F_WRLCK); });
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
      if (!remove_entry(place, name, "the lock file")) {
        if (errno == ESTALE) continue;
        return taken;
      }
      continue;
    }
    // A lock file is the name's for this server only where it is of this account or of
    // the machine's (the owner's, or root's of an earlier run): another account's file,
    // even one recording the name, would let that account take the name from under the
    // server by removing its file (the sticky folder lets it). The owner's and root's
    // servers remove it once nothing holds it and make their own; while a process holds
    // it, the name is busy. Another account's server can't remove it: said, not served.
    const bool own = made || kind.st_uid == self || kind.st_uid == machines || kind.st_uid == 0;
    if (!take_past_looks(fd, looks_until)) return busy(fd);
    if (!own) {
      const int error = removes_any ? remove_judged_entry(place.dirfd, name, kind) : EPERM;
      let_go(fd);
      if (error == 0 || error == ENOENT || error == ESTALE) continue;
      say(place, "the lock file " + place.shown + "/" + name + " is a file of " + account_of(kind.st_uid) +
                     ", not this server's, and can't be removed (" + std::strerror(error) + "); " + place.not_served);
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
        remove_judged_entry(place.dirfd, name, held);
        let_go(fd);
        continue;
      }
      if (made) {
        const std::string whole = recorded + "\n";
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, whole.data(), whole.size(), 0);
      } else if ((held.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (held.st_uid == self || self == 0)) {
        // An earlier build's lock file, as open as an opened machine's folder: another
        // account could link it anywhere. The flock needs no write.
        ::fchmod(fd, held.st_mode & 0644);
      }
      taken.fd = fd;
      taken.made = made;
      return taken;
    }
    // Taken out of its name meanwhile (by a fit that found it free, or by the holder that
    // ended): the name gets a file of its own at the next attempt.
    let_go(fd);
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
  // Tried shared first, as a look may (a server's take waits past it): where that is had, no
  // server holds the name, and nothing more is looked at.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && name_recorded(place, st, fd, recorded) != recorded_name::other &&
      server_lock_look(fd).held())
    if (const lock_holder holder = find_lock_holder(fd, lock_request::flock, F_WRLCK);
        holder.found != lock_holder::state::none)
      said = describe(holder);
  ::close(fd);
  return said;
}

namespace {

std::atomic<void (*)(const std::string&)> g_bound_hook{nullptr};

// The temporary names of put_server_socket: ".bound-<name>-<random part>". Of the reserved
// form (a leading dot) no call of the layer makes or looks up otherwise.
constexpr std::string_view bound_prefix = ".bound-";
constexpr std::size_t random_length = 16;

// Binds `socket` at a fresh temporary name of `place` for `name`: 0 with the name in
// `bound`, else an errno.
int bind_at_temporary_name(const server_name_place& place, const std::string& name, int socket, std::string& bound) {
  for (int tries = 0;; ++tries) {
    const std::string random = random_part();
    if (random.empty()) return EAGAIN;
    bound = std::string(bound_prefix) + name + "-" + random;
    // Through the folder's descriptor: the machine folder's path may be longer than an
    // address holds, and may lead elsewhere by now.
    const std::string path = "/proc/self/fd/" + std::to_string(place.dirfd) + "/" + bound;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&addr), length) == 0) return 0;
    // An entry at that name (put there by a process that guessed it): another name.
    if (errno != EADDRINUSE || tries == 3) return errno;
  }
}

// Gives the socket file `bound` of `place`, just made by this process's bind, its mode:
// 0600 first, whatever the machine, then as open as the folder on an opened machine (the
// accounts it admits reach the socket; the server's accept check decides whom it serves),
// and root's is given to the owner, so that the owner's clients may connect. 0, or EACCES
// with a line said.
int give_socket_file_its_mode(const server_name_place& place, const std::string& bound) {
  const fd_holder made(::openat(place.dirfd, bound.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status{};
  // bind made a socket of this process's user: anything else at the name now was put in
  // its place since, and its mode is left alone.
  if (made.get() < 0 || ::fstat(made.get(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    say(place, "the socket file " + place.shown + "/" + bound + " was replaced after it was made; " + place.not_served);
    return EACCES;
  }
  // chmod through the descriptor's path: fchmod refuses an O_PATH descriptor, and a socket
  // file can't be opened otherwise.
  if (::chmod(("/proc/self/fd/" + std::to_string(made.get())).c_str(), 0600) != 0) {
    say(place, "cannot set the mode of the socket file " + place.shown + "/" + bound + ": " + std::strerror(errno) +
                   "; " + place.not_served);
    return EACCES;
  }
  const machine& used = machine::current();
  share_now(used, made.get(), shared_place::file);
  used.give_to_owner(made.get());
  return 0;
}

}  // namespace

int put_server_socket(const server_name_place& place, const std::string& name, int socket, int backlog) {
  std::string bound;
  if (const int error = bind_at_temporary_name(place, name, socket, bound); error != 0) return error;
  // From here on the temporary name goes on every way out but the rename.
  bool put = false;
  struct removed_unless_put {
    const server_name_place& place;
    const std::string& bound;
    const bool& put;
    ~removed_unless_put() {
      if (!put) ::unlinkat(place.dirfd, bound.c_str(), 0);
    }
  } removal{place, bound, put};
  if (auto* hook = g_bound_hook.load(std::memory_order_acquire)) hook(place.shown + "/" + bound);
  if (const int error = give_socket_file_its_mode(place, bound); error != 0) return error;
  // Listening before it is at its name: a client that finds the name is queued at once.
  if (::listen(socket, backlog) != 0) return errno;
  constexpr int tries = 8;
  // A rename that fails on an entry already gone again at the look after it is tried
  // again at once, up to this many times in all: only an entry met counts as a try.
  constexpr int renames = 64;
  // The last entry met at the name: what a line names should the name be empty at the end.
  struct stat met{};
  bool any_met = false;
  int removals = 0;
  for (int attempt = 0; attempt < renames; ++attempt) {
    if (::renameat(place.dirfd, bound.c_str(), place.dirfd, name.c_str()) == 0) {
      put = true;
      return 0;
    }
    // A folder at the name (a rename never replaces one with a socket), or an entry this
    // account may not replace in the sticky folder: judged and removed where it may be.
    const int error = errno;
    if (error != EISDIR && error != ENOTEMPTY && error != EEXIST && error != EPERM && error != EACCES) return error;
    if (::fstatat(place.dirfd, name.c_str(), &met, AT_SYMLINK_NOFOLLOW) != 0) continue;
    any_met = true;
    if (removals == tries) break;
    if (!remove_entry(place, name, "the socket file") && errno != ESTALE) return EACCES;  // said
    ++removals;
  }
  // Something was put at the name again after each removal: named as it is now, or as it
  // was last met where it has just gone again.
  struct stat there{};
  const std::string shown = place.shown + "/" + name;
  const bool now = ::fstatat(place.dirfd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
  if (now || any_met) {
    const struct stat& named = now ? there : met;
    say(place, "the socket file " + shown + (now ? " is " : " was ") + kind_of(named.st_mode) + " of " +
                   account_of(named.st_uid) + ", put there again after each of " + std::to_string(removals) +
                   " removals; " + place.not_served);
  } else {
    say(place, "entries were put at the socket file " + shown + " again after each of " + std::to_string(removals) +
                   " removals; " + place.not_served);
  }
  return EACCES;
}

bool remove_left_bound_socket(int dirfd, const std::string& entry, const struct stat& st) {
  constexpr std::string_view socket_suffix = ".sock";
  if (!S_ISSOCK(st.st_mode) || !entry.starts_with(bound_prefix) ||
      entry.size() < bound_prefix.size() + socket_suffix.size() + 1 + random_length ||
      entry[entry.size() - random_length - 1] != '-')
    return false;
  const std::string name = entry.substr(bound_prefix.size(), entry.size() - bound_prefix.size() - random_length - 1);
  if (!name.ends_with(socket_suffix)) return false;
  const std::string lock = name.substr(0, name.size() - socket_suffix.size()) + ".lock";
  // Its server holds the name's lock from before its bind until it has renamed the socket
  // (or removed it): a lock no server holds, or none, means that server ended first. Tried
  // shared, as a look may (a server's take waits past it, and only a server's exclusive
  // hold refuses it), and let go of before the file closes.
  const fd_holder file(::openat(dirfd, lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0 && errno != ENOENT) return true;
  if (file.get() >= 0 && !server_lock_look(file.get()).free()) return true;
  remove_judged_entry(dirfd, entry, st);
  return true;
}

void set_server_socket_bound_hook_for_testing(void (*hook)(const std::string& bound_path)) {
  g_bound_hook.store(hook, std::memory_order_release);
}

}  // namespace kvn::platform::detail
