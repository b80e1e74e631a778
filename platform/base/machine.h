// The emulated machine: one host folder that holds all Windows state
// (drive_c/, registry/, objects/, pipes/, rpc/). KVN_MACHINE names it; when unset,
// a default folder under the user's data folder is used. The folder, its base
// layout and the known folders of drive C: (platform/system/known_folders.h) are
// created on first use, and so are the stand-ins of the system tools that the
// machine's programs run (ipconfig, netstat, nslookup, PowerShell, msinfo32): links
// at their Windows paths to the tools' program of this build.
//
// The folder is its owner's, the machine's administrator. Another account (not root)
// uses it only where the owner opened the folder to it (group or other write on the
// folder itself) and the owner or root has used it since (machine_refused otherwise):
// the owner's or root's first use makes every shared place and shared file, and on an
// opened machine these are as open as the folder (shared_place). A shared place or
// shared file that is neither the owner's nor root's is not used.
//
// A test main may re-point the process at a fresh machine for each test
// (machine::switch_to); every cache of the layer that belongs to one machine is
// then dropped and made anew on next use (platform/base/detail/per_machine.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvn::platform {

// Thrown by machine::current() where this process can't use its machine folder: it
// can't be made or opened (a missing path or one below a file, a folder the account may
// not write, KVN_MACHINE naming a file), or the account is refused (machine_refused).
// what() is the one line a program prints (the folder named); error() is the Win32 code
// a library call answers: ERROR_PATH_NOT_FOUND (3), ERROR_ACCESS_DENIED (5),
// ERROR_DIRECTORY (267) where the name is a file, or what the system's error maps to.
class machine_unusable : public std::runtime_error {
 public:
  machine_unusable(const std::string& line, std::uint32_t error) : std::runtime_error(line), error_(error) {}
  std::uint32_t error() const { return error_; }

 private:
  std::uint32_t error_;
};

// Thrown where this process's account may not use the machine folder: it is neither
// root nor the folder's owner, and the owner did not open the folder to it (group or
// other write on the folder itself), or neither the owner nor root has used it since, or
// one of its shared places or files is a third account's. what() is the one line a
// program prints; a library call answers ERROR_ACCESS_DENIED.
class machine_refused : public machine_unusable {
 public:
  explicit machine_refused(const std::string& line) : machine_unusable(line, 5) {}
};

// The Win32 error of the machine_unusable `e`, set as the calling thread's last error,
// with its one line said once per process on standard error ("machine: <line>") where
// the folder can't be made (a refused account's calls say nothing): for a call that
// needs the machine and answers that error.
std::uint32_t answer_unusable(const machine_unusable& e);

// The places of a machine where every account that uses it makes entries.
enum class shared_place {
  entries_folder,  // objects/, pipes/, rpc/, sessions/, C:\Users: sticky, each account changes only its own
  store_folder,    // registry/: sticky too; its store files are the owner's, made at the owner's first use
  file,            // the gate and lock files, the registry's store files
};

// The one line saying why this process may not use its machine (machine_unusable's: its
// account is refused, or its folder can't be made or opened), or empty when it may: for a
// program that reports its failures in records of its own.
std::string machine_refusal();

// The shared places (top-level folders) and the shared files of objects/ (the gate
// files, the lock table last) that the owner's or root's first use makes: until all are
// there, the owner's or root's, another account does not use the machine.
extern const char* const shared_place_names[5];
extern const char* const shared_object_files[4];

// The account name of `uid` from the password database, or its number when it has none.
std::string account_name(uid_t uid);

// An account as lines name it: "<name> (uid N)", the number alone where it has no name.
std::string account_of(uid_t uid);

// The one line of an entry of the machine (`path`) that belongs to `owner`, neither the
// machine folder's owner nor root: it is not used.
std::string not_the_machines(const std::string& path, uid_t owner);

// Whether the file `st`, found at `name` of the shared place `place` of the machine whose
// folder `machine_fd` opens, is one of the layer's fixed files (the gates, the namespace
// lock and lock table of objects/, the registry's store files) at another of their names:
// a hard link some process made (another account, while the machine was opened to it, of
// a file it could write), never what the layer makes there. Only a file of more than one
// link is looked at.
bool fixed_shared_file_elsewhere(int machine_fd, const struct stat& st, const char* place, const char* name);

// The one line of a machine folder (`path`, of `owner`, its mode `folder_mode`) that is
// not opened to this process's account: what its new process is refused with, and its
// running one's calls. Where the folder is opened to other accounts and the host is the
// reason (hard_links_protected), the line says so.
std::string not_opened_to_this_account(const std::string& path, uid_t owner, mode_t folder_mode = 0);

// The mode `place` gets in a machine whose folder has the mode `folder_mode`: as open
// as the folder (1777/0666 where others may write it, 1770/0660 where only its group
// may), set-group-ID for a folder; 0 where neither may, or where the host does not keep
// accounts from linking files they may not write (hard_links_protected): a closed
// machine, today's modes.
mode_t shared_mode(mode_t folder_mode, shared_place place);

// Gives the entry `fd` (any descriptor, O_PATH too) the mode shared_mode() names and the
// group `group` (the machine folder's), when the entry is this process's account's and
// the machine is opened; nothing otherwise. A folder is set-group-ID only when it got
// that group (the account is in it), so that what is made in it gets the group too.
void share_entry(int fd, mode_t folder_mode, gid_t group, shared_place place);
// share_entry() for every regular file directly in the folder open as `folder_fd` (the
// registry's store files): those this account made while the machine was closed become
// as open as the folder.
void share_files_in(int folder_fd, mode_t folder_mode, gid_t group);

// A system tool's place below the machine's Windows folder and the tool it is.
struct system_tool_place {
  const wchar_t* path;  // below C:\Windows
  const char* tool;
};

class machine {
 public:
  // The machine of this process (fixed at first use, until switch_to).
  static machine& current();

  // Re-points this process at the machine folder `root` (made when absent): the
  // caches of the layer that belong to the previous machine (path mapper, registry
  // store and notifier, gate files, lock table, environment, session record, ...)
  // are dropped, each freed once no thread holds it (per_machine.h): threads may be in
  // the layer meanwhile. For test mains between tests. The previous machine stays valid.
  // Does not change KVN_MACHINE of the host environment (children read it): the caller sets it.
  static void switch_to(const std::string& root);

  // Registers `drop(context)`, run by switch_to for a cache that belongs to one
  // machine; drops run in the reverse order of registration.
  static void on_switch(void (*drop)(void*), void* context);

  // Host path of the machine folder, without a trailing slash, as it was named
  // (KVN_MACHINE or the default): what messages name. The folder itself is held by one
  // descriptor from the machine's start (held_path()); this path is never opened again.
  const std::string& root() const { return root_; }
  // The canonical host path of the folder held, as its descriptor names it when the
  // machine started (drives' absolute links and Windows paths are judged against it).
  const std::string& canonical_root() const { return canonical_root_; }
  // A path that reaches `name` below the held folder through its descriptor
  // ("/proc/self/fd/<held>/name"; the folder itself for ""): a folder renamed or a link
  // put at the machine folder's name afterwards changes nothing it leads to.
  std::string held_path(const std::string& name = {}) const;
  // The uid that owned the machine folder when this process made the machine (read from
  // the held descriptor): the machine's administrator, as the first account of a
  // personal Windows machine is.
  uid_t owner_uid() const { return owner_uid_; }
  gid_t owner_gid() const { return owner_gid_; }
  // The owner's supplementary groups (empty when the account has no name on the host).
  const std::vector<gid_t>& owner_groups() const { return owner_groups_; }
  // The machine folder's mode when this process made the machine: its owner opens it
  // to other accounts by giving its group or others write on it (an opened machine).
  mode_t folder_mode() const { return folder_mode_; }
  // Whether the top-level entry of the machine folder whose status is `entry` is the
  // machine's own: its owner is the machine folder's owner or root. A top-level folder
  // that is not a shared place (drive folders, hardware/, certificates/) and is another
  // account's (made by hand where the owner opened the folder before its first use) is
  // not used: the owner's and root's processes would run, trust or read what that
  // account put there. folder(), open_folder() and the drives' lookups ask this.
  bool owned_by_machine(const struct stat& entry) const;
  // Host path of a sub-folder of the machine ("registry", "objects", ...; "a/b" for a
  // folder below one), created on demand from the held descriptor; the path named for
  // messages (below root()). Throws for a top-level folder of another account, as
  // open_folder() refuses it.
  std::string folder(const std::string& name) const;
  // Host path of a drive's root folder ('C' -> <root>/drive_c), created on demand.
  std::string drive_folder(char letter) const;

  // The environment entry by which a child started by this process takes the folder this
  // process holds rather than opening KVN_MACHINE again ("KVN_MACHINE_HELD=<descriptor>:
  // <device>:<inode>:<root()>"), and the descriptor the child is given open across the
  // exec (held_descriptor()). The child's machine takes that descriptor when its own
  // KVN_MACHINE names root() and the descriptor is open and is that folder (device and
  // inode); otherwise it opens KVN_MACHINE as any process does.
  static constexpr char held_variable[] = "KVN_MACHINE_HELD";
  std::string held_entry() const;
  int held_descriptor() const { return held_; }

  // A descriptor (O_PATH, close-on-exec; the caller closes it) of the sub-folder `name` (as for folder()),
  // made when absent, opened from the machine folder's descriptor without following a
  // link: whoever may write the machine folder can put a link there, and a process of
  // another uid (a root service) would then act in the folder it leads to. -1 with errno
  // otherwise (ENOTDIR for a link or a file that is not a folder, EACCES for a top-level
  // folder that is not a shared place and not owned_by_machine()).
  int open_folder(const std::string& name) const;

  // Gives the entry `name` of the folder `dirfd`, just made by this process, to the
  // machine folder's owner and group when this process runs as another uid, so that the
  // owner's own processes can use what a root service made in the owner's machine. The
  // entry is not followed when it is a link, and left alone when it is not this
  // process's or not of the `type` made (S_IFDIR, S_IFLNK): the owner may have put
  // another entry at the name since, another name of a file this process made elsewhere.
  void give_to_owner(int dirfd, const std::string& name, mode_t type) const;
  // The same for the file or folder `fd` (any descriptor, O_PATH too) refers to.
  void give_to_owner(int fd) const;

  // Links the system tool's place below the machine's Windows folder to `program`,
  // making the folders on the way (below drive C: only: a link on the way that leads out
  // of the drive makes it a place not made). A link already there is replaced when
  // `replace_any_link`, otherwise only when it dangles (left by a build that moved); a
  // file that is not a link is never replaced: with `replace_any_link` that is an error.
  // False with `error` when the place is not linked to `program`.
  bool place_system_tool(const system_tool_place& place, const std::string& program, bool replace_any_link,
                         std::string& error) const;

 private:
  // `fallback`: the folder is the one taken when no other is named (fallback_folder()).
  // `inherited`: the descriptor of the folder a parent process holds (held_entry()), taken
  // as it is; -1 to open `root`.
  machine(std::string root, bool fallback, int inherited = -1);
  // Makes the folder `name` (components separated by '/') below the folder `dirfd`, each
  // component relative to the descriptor of the one that holds it and entered without
  // following a link; a descriptor (O_PATH) of it, or -1 with errno.
  int make_below(int dirfd, const std::string& name) const;
  // Shares the top-level folder `name` of the machine folder `dirfd`, just made, when it
  // is one of the shared places (objects/, pipes/, rpc/, sessions/, registry/).
  void share_made(int dirfd, const std::string& name) const;
  std::string root_;
  int held_ = -1;              // the machine folder (O_PATH), open for the machine's life
  dev_t held_device_ = 0;      // and its device and inode, as its children check them
  ino_t held_inode_ = 0;
  std::string canonical_root_;
  std::string drive_c_host_;   // the canonical host path of drive_c, as the drive's links are judged
  uid_t owner_uid_ = 0;        // the machine folder's owner and group
  gid_t owner_gid_ = 0;
  mode_t folder_mode_ = 0;
  std::vector<gid_t> owner_groups_;
};

// The machine folder taken when neither KVN_MACHINE, XDG_DATA_HOME nor HOME names one:
// "/tmp/kvn-machine-<uid>".
std::string fallback_folder(uid_t uid);
// Opens the fallback folder `path` of `uid` (made 0700 when absent) with O_NOFOLLOW and
// O_DIRECTORY: its descriptor when that uid owns it and neither group nor others may
// write it; otherwise -1 with errno (EACCES for a folder of another uid or open to
// others) and `refusal`, one line naming the folder and its owner (a folder another
// account made first would make that account the machine's owner).
int open_fallback_folder(const std::string& path, uid_t uid, std::string& refusal);

// The places of the system tools (a constant table, never destroyed).
std::span<const system_tool_place> system_tool_places();

// Test hook: called by a machine's start (its first use) on the thread that makes it,
// once the folder is held and before its layout is made; nullptr removes it.
void set_machine_layout_hook_for_testing(void (*hook)());

// The host path of the system tools' program this build places in every machine
// it makes (empty when the build has none).
const char* system_tools_program();

// Defined by the files area (platform/files/gate_file.cpp): makes
// the shared files of objects/ (`objects_fd`) that are absent, as open as the machine
// `made` is, and given to its owner when made as another uid; those of this account made
// while the machine was closed become as open as it is now. Called by the owner's and
// root's processes from the machine's start; it must not call machine::current().
void make_shared_object_files(const machine& made, int objects_fd);

// Defined by the sessions area when it is linked (platform/pipes/session.h): records the
// process's session on the machine it starts to use. Called once, from the first
// machine::current(); it must not call machine::current() itself.
[[gnu::weak]] void register_machine_user(const machine& used);

}  // namespace kvn::platform
