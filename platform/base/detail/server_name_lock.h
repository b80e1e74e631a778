// A server's name on the machine (a pipe's pipes/<key>.lock and <key>.sock, an RPC
// endpoint's rpc/<hash>.lock and <hash>.sock): one rule for pipes and RPC. The name is
// held by an flock on its lock file, which the layer makes 0644 on every machine and in
// which its maker records the name it holds; whoever may open it may take the lock (a
// read-only descriptor will do), so the lock, not the file's owner, says who serves the
// name. A lock file is the name's only when the name it records is that name: a link of
// another server's lock file (or of one of the layer's fixed files) is never locked, and
// its name is removed, whoever holds it. What the server does
// not make (a folder, a FIFO, a link, a socket, a file this account can't open) at either
// name is removed where this process may remove it (its own account's entries, and any
// in the sticky folder of the machine's owner or root; a folder only when empty); never
// followed, never opened blocking. One that can't be removed is named with its owner.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace kvn::platform::detail {

// Removes the entry `name` of the folder `dirfd` only while the name leads to the inode
// `judged` (its device and inode): the entry is renamed to a fresh reserved name
// (".left-by-<uid>-<inode>-<random>") beneath the same descriptor, looked at there, and
// removed by that name; one that is not the judged inode (put at the name since) or can't
// be removed (a folder with entries) goes back to its name. 0 when removed; ENOENT when
// nothing was at the name; ESTALE when another entry was there; else the error (EPERM:
// another account's entry in a sticky folder this account doesn't own; ENOTEMPTY).
int remove_judged_entry(int dirfd, const std::string& name, const struct stat& judged);

// Where a server's name files are and how its lines name them.
struct server_name_place {
  int dirfd;                // the folder (pipes/ or rpc/), sticky
  const char* area;         // the lines' prefix: "pipes", "rpc"
  std::string shown;        // the folder's path in lines
  std::string not_served;   // how lines end: "the pipe is not served"
};

struct taken_name_lock {
  int fd = -1;          // the lock file, flocked; -1 when not taken
  bool made = false;    // the file was made by this call (0644, whatever the umask)
  bool busy = false;    // another open file description holds it: a live server of the name
  std::string holder;   // busy: who holds it (lock_holder.h: "process N (image) of <account>")
  uid_t holder_uid = 0;
  bool holder_known = false;  // holder_uid is a live holder's account
};

// Takes the lock file `name` of `place` for the server name `recorded`: made 0644 when
// missing (the caller gives it its owner), opened read-write where this account may and
// read-only otherwise, then flock(LOCK_EX | LOCK_NB). The lock counts only on the file the
// name still leads to. A file made here gets `recorded` (and a newline) once it is held; a
// file found free that records nothing is made anew; one recording another name is
// removed unlocked; one an earlier build left writable by group or others is narrowed to
// 0644.
// Anything else at the name is cleared as clear_server_name_entry does, and the take
// tried again; a file this account can't open even to read (another account's, 0600) only
// once the kernel lists no lock on it (locks_listed): while one is listed, a live process
// holds it and the name is busy. fd -1 when another process holds it (`busy`, with its holder, looked for
// only where `find_holder`: a look at every process's open files takes a while) or the
// name can't be taken (said, with the entry's owner, where something can't be removed).
taken_name_lock take_server_name_lock(const server_name_place& place, const std::string& name,
                                      const std::string& recorded, bool find_holder = true);

// Who holds the lock file `name` of `place` for the server name `recorded` now
// (lock_holder.h's words); empty when it is free, absent, can't be opened or records
// another name.
std::string server_name_holder(const server_name_place& place, const std::string& name, const std::string& recorded);

// Clears the name `name` of `place` for a new socket file: whatever is there (a socket an
// ended server left, a FIFO, a link, a file, an empty folder) is removed. False when
// something stays: one line names it and its owner.
bool clear_server_name_entry(const server_name_place& place, const std::string& name);

}  // namespace kvn::platform::detail
