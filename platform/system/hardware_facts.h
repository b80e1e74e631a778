// Where the machine learns its hardware: the host's own files (/sys, /proc, /etc,
// /lib, /run, read without privileges) and the machine's hardware folder
// (<machine>/hardware/), which holds the facts a host can't give or a test sets:
//   hardware/smbios          the firmware's SMBIOS table in the RawSMBIOSData form
//                            (8-byte header: calling method, major, minor, DMI
//                            revision, 32-bit table length; then the table)
//   hardware/disk<N>.serial  the serial number of disk N, as its bytes
// Host files are read beneath a root folder ("/" unless a test points it at a
// folder of its own, so that no test depends on the host's disks or firmware).
#pragma once

#include <optional>
#include <string>

#include "platform/base/detail/proc_files.h"

namespace kvn::platform {

// The folder the host's files are read beneath ("/" by default, no trailing slash
// except for "/" itself).
std::string host_facts_root();
// Host path of a host file below the root: host_facts_path("/sys/block") is
// "<root>/sys/block".
std::string host_facts_path(const std::string& absolute);
// Points the host reads of this process at `root` (a folder laid out like "/"),
// or back at "/" with nullopt.
void set_host_facts_root_for_testing(std::optional<std::string> root);

// Host path of a file of the machine's hardware folder (created on demand), for tests and
// for code that acts as the machine folder's owner itself.
std::string machine_hardware_file(const std::string& name);

// A descriptor (O_PATH; the caller closes it) of the machine's hardware folder, opened
// from the machine folder's descriptor without following a link (the folder's owner may
// put one there and a root process would then read what it leads to); -1 for a link or
// anything that is not a folder.
int open_machine_hardware_folder();
// The whole file `name` of the machine's hardware folder when it is a regular file of
// at most `limit` bytes (never a link, a FIFO or a device), else nullopt.
std::optional<std::string> read_machine_hardware_file(const std::string& name, std::size_t limit);

// Whole small files are read with detail::read_small_file, files of a folder's
// descriptor with detail::read_small_file_at.
using detail::read_small_file;
using detail::read_small_file_at;

}  // namespace kvn::platform
