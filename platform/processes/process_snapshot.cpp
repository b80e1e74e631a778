#include "platform/processes/process_snapshot.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf16.h"
#include "platform/processes/detail/proc_reader.h"
#include "platform/processes/process_queries.h"
#include "platform/threads/thread.h"

namespace kvn::platform {
namespace {

class process_snapshot final : public kernel_object {
 public:
  explicit process_snapshot(std::vector<PROCESSENTRY32W> entries) : entries_(std::move(entries)) {}
  object_kind kind() const override { return object_kind::other; }
  const PROCESSENTRY32W* at(std::size_t index) const { return index < entries_.size() ? &entries_[index] : nullptr; }
  std::size_t next = 0;

 private:
  std::vector<PROCESSENTRY32W> entries_;
};

std::vector<PROCESSENTRY32W> running_processes() {
  std::vector<pid_t> pids;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const char* name = entry->d_name;
      if (*name != '\0' && std::all_of(name, name + std::strlen(name), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        pids.push_back(static_cast<pid_t>(std::atol(name)));
    }
    closedir(proc);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<PROCESSENTRY32W> entries;
  const pid_t own = getpid();
  for (pid_t pid : pids) {
    const auto stat = detail::read_proc_stat(pid);
    if (!stat) continue;  // ended meanwhile
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(PROCESSENTRY32W);
    entry.th32ProcessID = static_cast<DWORD>(pid);
    entry.cntThreads = static_cast<DWORD>(stat->threads);
    // This process's own threads whose end was signalled are no longer counted.
    if (pid == own)
      if (const DWORD running = running_thread_count(); running != 0) entry.cntThreads = running;
    entry.th32ParentProcessID = static_cast<DWORD>(stat->parent);
    entry.pcPriClassBase = base_priority_for_nice(static_cast<int>(stat->nice));
    std::string exe = stat->comm;
    if (const auto image = detail::image_host_path(pid)) exe = image->substr(image->rfind('/') + 1);
    const std::wstring wide = from_utf8(exe);
    const std::size_t length = std::min<std::size_t>(wide.size(), 259);
    std::copy_n(wide.begin(), length, entry.szExeFile);
    entry.szExeFile[length] = L'\0';
    entries.push_back(entry);
  }
  return entries;
}

BOOL copy_entry(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first) {
  auto object = handle_table::instance().get_as<process_snapshot>(snapshot);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (entry == nullptr || entry->dwSize != sizeof(PROCESSENTRY32W)) return fail_with(ERROR_BAD_LENGTH, FALSE);
  if (first) object->next = 0;
  const PROCESSENTRY32W* found = object->at(object->next);
  if (found == nullptr) return fail_with(ERROR_NO_MORE_FILES, FALSE);
  ++object->next;
  *entry = *found;
  return TRUE;
}

}  // namespace
}  // namespace kvn::platform

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  using namespace kvn::platform;
  if (flags != TH32CS_SNAPPROCESS) return fail_with(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  return handle_table::instance().insert(std::make_shared<process_snapshot>(running_processes()));
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  return kvn::platform::copy_entry(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  return kvn::platform::copy_entry(snapshot, entry, false);
}
