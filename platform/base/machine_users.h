// Who may use a machine: one rule, from the machine folder's mode (and its access ACL
// entries, where it has any) and an account's uid and groups. A process asks it of
// itself at its machine's start (getgroups), and a server asks it of a peer (the
// groups the kernel took at the peer's connect, SO_PEERGROUPS), so both judge alike.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace kvn::platform {

// An account as the rule sees it: its uid, its primary group and its supplementary groups.
struct machine_user {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// This process: its effective uid and gid and its supplementary groups.
machine_user this_process_user();

// The peer of the connected Unix socket `connection`: its uid and gid (SO_PEERCRED) and
// the supplementary groups it had when it connected (SO_PEERGROUPS); nullopt when the
// kernel does not say.
std::optional<machine_user> peer_user(int connection);

// Whether `user` may use the machine whose folder the descriptor `folder_fd` (O_PATH
// too) refers to, as the folder is now. Root and the folder's owner always may. Another
// account may only where the owner opened the folder to others (its mode gives group or
// others write) and the folder's permissions let that account write and enter it, as
// the kernel judges them: the owner's class, a named user's entry, the owning and named
// groups (any one that grants), others, each named entry and group class under the
// ACL's mask. False when the folder can't be examined or its ACL can't be read, and for
// every other account on a host that lets an account link files it may not write
// (hard_links_protected): there the machine admits no other account, as a closed one.
bool may_use_machine_folder(int folder_fd, const machine_user& user);

// Whether the kernel keeps an account from making a hard link of a file it may not write
// (fs.protected_hardlinks is 1). Without that, another account of an opened machine could
// link any of the owner's files it can reach, and its links would outlive the close. Read
// once per process from /proc/sys/fs/protected_hardlinks; anything but "1" (or a file
// that can't be read) is no protection.
bool hard_links_protected();

// Reads the setting again at the next hard_links_protected(): a process that finds a
// file of the machine it can't reach asks again whether the host still admits it.
void read_hard_links_protection_again();

// For tests: reads the setting from `path` from now on (nullptr: the kernel's file again).
void set_protected_hardlinks_file_for_testing(const char* path);

}  // namespace kvn::platform
