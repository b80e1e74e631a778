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
// followed, never opened blocking. One that can't be removed is named with its owner. The
// socket file is never bound at its name: it is bound at a temporary name and renamed
// over the name, so that nothing put at the name meanwhile makes the bind fail.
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
// Sound only while the caller holds the judged inode open (its number is then given to no
// other file). Where the entry moved was not the judged one and its name was filled again
// before it could go back, it stays under the reserved name, given in `stranded` where the
// caller asks (the caller says it), else left for a later fit.
int remove_judged_entry(int dirfd, const std::string& name, const struct stat& judged,
                        std::string* stranded = nullptr);

// Takes the entry `name` of the folder `dirfd` out of its name while the name leads to the
// inode `judged`: removed as remove_judged_entry does, and a folder with entries (which
// this account can't empty) renamed within the folder to ".left-by-<uid>-<inode>" (with a
// random part where another entry has that name), where a later fit removes it once it
// can be. 0 when it is gone from the name, `left` then the name it stays under (empty
// when removed); else as remove_judged_entry.
int take_entry_aside(int dirfd, const std::string& name, const struct stat& judged, std::string& left,
                     std::string* stranded = nullptr);

// How lines call an entry of the kind `mode` gives: "a folder", "a FIFO", "a link",
// "a socket", "a file" or "a device".
const char* entry_kind(mode_t mode);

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
// read-only otherwise, then flock(LOCK_EX | LOCK_NB). A try that fails is followed by a
// shared one: where that is had, only looks hold the file (server_lock_look, lock_holder.h:
// a fit's, another start's), and the take lets go and tries again within the name's limit
// (the gates' wait limit, gate_file.h), never answering busy for a look nor naming a
// looker. The lock counts only on the file the name still leads to (a fit that found the
// file free may take it out of its name while this take waits: the name then gets a file
// of its own). Every lock the call takes and doesn't keep is let go of before the close. A file made here gets `recorded` (and a newline) once it is held; a
// file found free that records nothing is made anew; one recording another name is
// removed unlocked; one an earlier build left writable by group or others is narrowed to
// 0644. Anything else at the name is cleared as clear_server_name_entry does (a folder
// only when empty), and the take tried again; a file this account can't open even to read
// (another account's, 0600) only once the kernel lists no lock on it (locks_listed): while
// one is listed, a live process holds it and the name is busy. fd -1 when another process
// holds it (`busy`, with its holder, looked for only where `find_holder`: a look at every
// process's open files takes a while) or the name can't be taken (said, with the entry's
// owner, where something can't be removed).
taken_name_lock take_server_name_lock(const server_name_place& place, const std::string& name,
                                      const std::string& recorded, bool find_holder = true);

// Who holds the lock file `name` of `place` for the server name `recorded` now
// (lock_holder.h's words); empty when it is free (a shared try is had, and let go of),
// absent, can't be opened or records another name.
std::string server_name_holder(const server_name_place& place, const std::string& name, const std::string& recorded);

// Puts the socket `socket` (unbound, of the caller's that holds the name's lock) at the name
// `name` of `place` in one step, so that no entry put at the name meanwhile stands in the
// way: the socket is bound at a fresh temporary name of the folder (".bound-<name>-<16 hex
// digits>", which no other process foresees), given the socket file's mode there (0600, as
// open as the folder on an opened machine, the owner's when root made it), listens with
// `backlog`, and is then renamed over `name`, which replaces at once whatever is there (a
// socket an ended server left, a link, a FIFO, a file). A folder at the name (which a rename
// can't replace), or an entry this account may not replace, is moved aside and judged as
// remove_judged_entry does (removed where it may be: a folder only when empty), and the
// rename tried again, 8 times at most. 0 when the socket is at `name`; else an errno, and
// the temporary name is removed: EACCES once a line has named what is at the name (its
// kind and owner) or said why the socket can't be used. A temporary name left by a server
// killed before its rename is removed by the owner's or root's next fit
// (remove_left_bound_socket), once no process holds the name's lock.
int put_server_socket(const server_name_place& place, const std::string& name, int socket, int backlog);

// Whether `entry` of a server's folder `dirfd` is a socket at a temporary name of
// put_server_socket. Such a socket whose name's lock ("<hash>.lock" for ".bound-<hash>.sock-*")
// no server holds (a shared try is had), or is missing, was left by a server killed before
// it took its name:
// removed, while `entry` still leads to `st` (the entry's status). False for any other entry.
bool remove_left_bound_socket(int dirfd, const std::string& entry, const struct stat& st);

// For tests: `hook` runs in put_server_socket with the host path of the temporary name as
// soon as the socket is bound there; null for none.
void set_server_socket_bound_hook_for_testing(void (*hook)(const std::string& bound_path));

}  // namespace kvn::platform::detail
