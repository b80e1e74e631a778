// The dump store: where the crash guard writes its minidumps, and the crash
// dumps present on the machine — the crash guard's own, the local dumps of
// Windows Error Reporting, and the kernel's minidumps and full memory dump as the
// registry configures them. Every function runs on the caller's thread and keeps
// no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"

namespace kvn::crashguard {

enum DumpKind : std::int32_t {
  CrashGuardDump = 1,
  WerDump = 2,
  KernelMinidump = 3,
  KernelFullDump = 5,
};

struct DumpStoreEntry {
  std::wstring path;
  std::int32_t kind = CrashGuardDump;
  // Last write as 100-ns ticks since 1970-01-01 UTC, cut to whole seconds.
  std::int64_t time = 0;
};

struct DumpDirectory {
  std::wstring directory;
  std::wstring prefix;  // file-name prefix of the crash guard's dumps
};

// The crash guard's error: a framework error with the crash guard's result code.
class CrashGuardException : public kvn::exceptions::error {
 public:
  CrashGuardException(std::int32_t code, const std::wstring& message) : error(code, message) {}
};

inline constexpr std::int32_t dump_directory_missing = 0x10007;
inline constexpr std::int32_t dump_directory_unknown = 0x10009;

// The given directory, or the product's default when it is empty (the default
// loses one trailing backslash). Throws CrashGuardException 0x10009 when no
// default can be had, 0x10007 when the directory does not exist, and
// kvn::exceptions::fatal (192) for an unknown product type.
DumpDirectory GetDumpDirectory(const DumpDirectory& given);

// Files of `directory` matching the ';'-separated masks (default
// "unp*.mdmp;*.dmp"), piece by piece, as kind-1 entries.
std::vector<DumpStoreEntry> EnumerateCrashGuardDumps(const std::wstring& directory, const std::wstring& mask,
                                                     bool recursive);
// "*.dmp" files of every "C:\Users\<profile>\AppData\Local\CrashDumps" whose
// names begin (case-sensitively) with one of `executableNames`, as kind-2 entries.
std::vector<DumpStoreEntry> EnumerateWerDumps(const std::vector<std::wstring>& executableNames);
// The configured full memory dump (kind 5, once per mask piece it matches) and
// the files of the minidump folder matching the masks (kind 3); default mask "*.dmp".
std::vector<DumpStoreEntry> EnumerateKernelDumps(const std::wstring& mask);

// A string value of HKLM\System\CurrentControlSet\Control\CrashControl, expanded.
// Throws kvn::exceptions::error: the registry code with "QueryValue failed in
// GetDumpRegistrySetting", or 111 "Path exceeds MAX_PATH" for 260 characters or more.
std::wstring GetDumpRegistrySetting(const std::wstring& valueName);

// The entry of a file, its time read from the file; throws kvn::exceptions::error.
DumpStoreEntry MakeDumpEntry(const std::wstring& path, std::int32_t kind);

// Deletes the dump and its "<path>.status" companion; true when nothing failed.
bool DeleteDump(const DumpStoreEntry& entry);

}  // namespace kvn::crashguard
