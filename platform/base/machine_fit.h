// A machine's shared places and files fitted to its folder's mode as it is now. The
// owner opens the machine by giving the folder's group or others write and closes it by
// taking that back, at any time: every decision from the mode asks it anew (one fstat of
// the held descriptor, never machine::folder_mode(), the mode seen at the start), and the
// owner's and root's processes fit the machine at their start and, while they run on
// (a server, a program waiting on a peer or between calls), within a few seconds of the
// mode changing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "platform/base/machine.h"

namespace kvn::platform {

// The machine folder's mode now (one fstat of the held descriptor; the mode seen at the
// machine's start where that fails).
mode_t folder_mode_now(const machine& used);

// share_entry() for an entry of the machine `used`, as its folder's mode and group are now.
void share_now(const machine& used, int fd, shared_place place);

// The owner's or root's process: fits what the machine's processes share to the
// folder's mode and group now (nothing for another account's process). On a closed machine every
// top-level folder of the layout (hardware/ and certificates/ too) is 0700; every file of
// the shared places that an opened machine made as open as the folder (the registry's
// store files, the gates and the lock table, the endpoints' lock and socket files, the
// pipes' socket files) becomes 0600 (this account's own; root's process: the owner's
// too), since a hard link another account made to it meanwhile reaches the file itself;
// and, on a closed machine as on a narrowed one, what an account the machine no longer
// admits (may_use_machine_folder, asked with the groups of its passwd entry and of each
// of its running processes) made in objects/, pipes/, rpc/, sessions/ and registry/ is
// removed, but for its regular store files (the registry store takes those back with
// their content); its process keeps what it holds open. What admitted accounts made stays,
// but for the named objects' records and data that no live process holds, whoever's they
// are (remove_ended_objects). A folder that can't be removed
// (not empty) is renamed within its place to a reserved name (".left-by-<uid>-<inode>",
// or that and a random part where that account made the name first), said once, and
// removed by a later fit where it can be, silently: the name it held is free again. An
// entry of drive_c/Users/ of such an account, but its own profile name, is renamed so
// too, never removed. A regular file with a second link at a name of those places other
// than the fixed files (the gates, the lock table, the five store files) is removed from
// that name, whoever's it is, said in one line; the fixed files are never touched for it. On
// an opened one the shared places and those files are as open as the folder again, and
// (the owner's process) the drive folders, hardware/ and certificates/ 0755, or 0750 of
// the folder's group on a machine opened to its group only. A socket a server bound at its
// temporary name in pipes/ or rpc/ and was killed with before it put it at its name
// (put_server_socket) is removed once no process holds the name's lock.
// Only what is still shared, or not the owner's or root's, is changed.
void fit_machine(const machine& used);

// One fstat of the held descriptor: fit_machine() when the folder's mode or group differs
// from the one this process last fitted the machine to. True when it fitted.
bool fit_machine_if_changed(const machine& used);

// The watch that fits the current machine within about a second of its folder's mode
// changing, also while the process is idle: every process of the owner's or root's starts
// it at its machine's start, after the constructor's fit (another account's starts none),
// as a thread that looks once a second with one fstat of the held folder and takes no
// inotify instance (instances are counted per account). A child forked without exec
// starts its own at its next use of the machine, and never inherits the fit's lock held.
// This call, made by a server (the RPC server's first endpoint, a pipe server's bind),
// has the watch also wait on an inotify watch of the held folder's attributes, so that a
// server fits a change at once (the look once a second stays, where no watch can be had),
// and starts the watch where it is not running.
void watch_machine_folder_mode();

// Called by the watch on its own thread after it fitted a changed mode (a close, a
// reopening), never inside a call: the registry store lets go of its connection there
// where no call holds it, so that no connection outlives a close on files another
// account may have put in place; its next call opens the store again and takes back
// what is not the owner's. nullptr removes it.
void set_machine_mode_change_handler(void (*handler)());

// Called by the watch on its own thread at each look (about once a second, after the
// mode-change handler where the mode changed), never inside a call: the registry store
// lets go there of a connection whose files are displaced or another account's, or that a
// take-back asked to let go, where no call holds it. nullptr removes it.
void set_machine_look_handler(void (*handler)());

// The time a fit spends on other accounts' entries and on names left aside
// (".left-by-…") that it tries again, across every place it takes entries out of: once
// the time spent on them is past `whole` (and at least `at_least` of them were taken on,
// so that a busy host still sees progress), the rest stays for later fits, so that what
// another account keeps putting there costs a program's start at most about this long.
class fit_budget {
 public:
  static constexpr std::chrono::milliseconds whole{300};
  static constexpr int at_least = 32;
  // Whether one more such entry is taken on now.
  bool allows() const { return taken_ < at_least || spent_ < whole; }
  // Counts the time from its making to its end as spent on one entry.
  class spending {
   public:
    explicit spending(fit_budget& budget) : budget_(budget), began_(std::chrono::steady_clock::now()) {}
    ~spending() {
      budget_.spent_ += std::chrono::steady_clock::now() - began_;
      ++budget_.taken_;
    }
    spending(const spending&) = delete;
    spending& operator=(const spending&) = delete;

   private:
    fit_budget& budget_;
    std::chrono::steady_clock::time_point began_;
  };

 private:
  std::chrono::steady_clock::duration spent_{};
  int taken_ = 0;
};

// Defined by the named objects (platform/sync/named_objects.cpp): the owner's and root's
// fits remove every record and data file of objects/ (open at `objects`, the machine
// `used`'s) that no live process holds, whoever's it is (left by processes that ended,
// killed or ended without closing their handles), so that its name is free for every
// account the machine admits; take out of the names what holds no object there (a link, a
// FIFO, a socket, a folder: one line each); and remove what is under a reserved name (a
// create's temporary name, ".left-by-…") once no live process holds it (a folder once
// empty). Every take-out is made under the namespace lock (waited for 200 ms at most:
// where it is not had, nothing is taken out and the next fit looks again), each entry
// judged again under it and held open from then on, so that only the inode judged is
// removed or moved; a data file goes only with its record. `under_lock`, where given,
// runs first under that same hold (the fit's other take-outs of objects/), and takes the
// lock even where nothing else is to be done. Other accounts' entries and the ".left-by-"
// names are taken on only while `budget` allows. It must not call machine::current().
void remove_ended_objects(const machine& used, int objects, fit_budget& budget,
                          const std::function<void()>& under_lock = nullptr);

// Test hook: called by remove_ended_objects under the namespace lock for each entry it
// has judged to take out, before it acts on it, with the entry's name; nullptr removes it.
void set_ended_objects_judged_hook_for_testing(void (*hook)(const char* name));

// Test hook: called by every fit (fit_machine) while it holds the fit's lock, on the
// fitting thread; nullptr removes it.
void set_machine_fit_hook_for_testing(void (*hook)());

// Test hook: called by a fit between its first look at the holders of a server's lock file
// (a pipe's or an endpoint's) and its second, where the first would have it say or free
// something, with the file's path, on the fitting thread; nullptr removes it.
void set_lock_holder_look_hook_for_testing(void (*hook)(const char* path));

}  // namespace kvn::platform
