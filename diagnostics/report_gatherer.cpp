#include "diagnostics/report_gatherer.h"

#include <atomic>

#include "diagnostics/network_test_executor.h"
#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/instkit/product_identity.h"
#include "framework/root/digest.h"
#include "framework/system/child_process.h"
#include "framework/system/directory_listing.h"
#include "framework/system/file_mapping.h"
#include "framework/system/files.h"
#include "framework/system/reparse_points.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/files.h"
#include "platform/files/reparse_points.h"
#include "platform/processes/anonymous_pipe.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"
#include "platform/system/environment.h"

namespace kvn::health {

namespace {

constexpr DWORD error_timeout = 1460;
constexpr DWORD error_envvar_not_found = 203;
constexpr std::size_t path_capacity = 260;
constexpr DWORD expand_capacity = 32768;

std::atomic<std::uint32_t> tool_limit_override{0};

std::uint32_t tool_limit() {
  const std::uint32_t value = tool_limit_override.load();
  return value != 0 ? value : tool_time_limit_ms;
}

// Closes a handle on every way out.
struct handle_guard {
  HANDLE handle;
  ~handle_guard() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// The self-protection device, opened once for the life of the process; invalid
// when the brand has none or it can't be opened.
HANDLE self_protection_device() {
  static const HANDLE device = [] {
    std::int32_t brand = 0;
    try {
      brand = kvn::product_info::get_product_identity().brand_id;
    } catch (const kvn::exceptions::error&) {
      // A process without a product identity has no device to tell.
      return INVALID_HANDLE_VALUE;
    }
    const auto name = ReportGatherer::SelfProtectionDeviceName(brand);
    if (!name) return INVALID_HANDLE_VALUE;
    return CreateFileW(name->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  }();
  return device;
}

// Tells the self-protection device that a launch with inherited handles begins or
// has ended; the outcome is not used.
void notify_launch(bool begins) {
  const HANDLE device = self_protection_device();
  if (device == INVALID_HANDLE_VALUE || device == nullptr) return;
  DWORD returned = 0;
  DeviceIoControl(device, begins ? launch_begins_code : launch_ended_code, nullptr, 0, nullptr, 0, &returned, nullptr);
}

std::wstring quoted_command(const std::wstring& program, const std::wstring& arguments) {
  std::wstring line = L"\"" + ReportGatherer::ExpandEnvironment(program) + L"\"";
  if (!arguments.empty()) line += L" " + arguments;
  return line;
}

// Ends a child still running after its time limit and reports it as failed.
void end_overdue(HANDLE process, const std::wstring& command_line) {
  if (process == nullptr || WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return;
  TerminateProcess(process, error_timeout);
  WaitForSingleObject(process, 5000);
  throw kvn::exceptions::error(static_cast<int>(error_timeout), L"The tool '{}' did not end in time!", command_line);
}

void add_details(FileDetails& record) {
  {
    handle_guard file{CreateFileW(record.path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle != INVALID_HANDLE_VALUE && record.sha256.empty())
      ReportGatherer::GetFileHash(file.handle, record.sha256);
  }
  try {
    handle_guard link{CreateFileW(record.path.c_str(), SYNCHRONIZE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (link.handle == INVALID_HANDLE_VALUE)
      throw kvn::exceptions::error(static_cast<int>(GetLastError()), L"Unable to open file '{}'!", record.path);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(link.handle, &information))
      throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Unable to retrieve file attributes!");
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      const auto data = kvn::files::get_reparse_data(link.handle);
      if (data && (data->ReparseTag == IO_REPARSE_TAG_SYMLINK || data->ReparseTag == IO_REPARSE_TAG_MOUNT_POINT))
        record.linkTarget = kvn::files::get_reparse_target(record.path);
    }
  } catch (const kvn::exceptions::error&) {
    // The record keeps what it has.
  }
}

}  // namespace

std::optional<std::wstring> ReportGatherer::SelfProtectionDeviceName(std::int32_t brand) {
  switch (brand) {
    case 1: return L"\\\\.\\KVNSP";
    case 2: return L"\\\\.\\OSTRELSP";
    case 5: return L"\\\\.\\PELSP";
    case 6: return L"\\\\.\\QRTSP";
    // Brands 3 and 7 have no self-protection device, like brand 4.
    case 3:
    case 4:
    case 7: return std::nullopt;
    default: throw kvn::exceptions::fatal(-1, "Invalid brand!");
  }
}

std::vector<FileDetails> ReportGatherer::GetFilesInfo(const std::vector<std::wstring>& paths, const std::wstring& mask,
                                                      bool withSubfolders, bool details) {
  kvn::files::fs_redirection_auto redirection;
  std::vector<FileDetails> result;
  for (const auto& path : paths) {
    for (auto& entry : kvn::files::enum_directory_detailed(path, mask, withSubfolders)) {
      FileDetails record;
      record.path = std::move(entry.path);
      record.size = static_cast<std::int64_t>(entry.size);
      record.attributes = entry.attributes;
      record.version = entry.version;
      record.platform = entry.platform;
      result.push_back(std::move(record));
    }
  }
  if (details)
    for (auto& record : result) add_details(record);
  return result;
}

std::vector<FileDetails> ReportGatherer::GetFileInfo(const std::wstring& path, const std::wstring& mask, bool details) {
  return GetFilesInfo({path}, mask, true, details);
}

std::vector<FileDetails> ReportGatherer::GetDriversInfo(const std::wstring& programPath, bool details) {
  auto result = GetFileInfo(programPath, L"*", details);
  wchar_t buffer[path_capacity];
  const UINT length = GetSystemDirectoryW(buffer, path_capacity);
  if (length == 0 || length >= path_capacity) return result;
  std::wstring drivers(buffer, length);
  drivers += L"\\Drivers";
  if (drivers.size() >= path_capacity) return result;
  for (const wchar_t* mask : driver_masks) {
    auto more = GetFilesInfo({drivers}, mask, true, details);
    result.insert(result.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return result;
}

void ReportGatherer::GetFileHash(HANDLE file, std::vector<std::uint8_t>& digest) {
  try {
    kvn::root::sha256 hash;
    std::vector<std::uint8_t> bytes(hash.size());
    kvn::root::digest::compute_file(hash, file, bytes.data());
    digest = std::move(bytes);
  } catch (const kvn::exceptions::error&) {
  }
}

std::wstring ReportGatherer::ExpandEnvironment(const std::wstring& text) {
  std::wstring buffer(expand_capacity, L'\0');
  const DWORD length = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), expand_capacity);
  if (length == 0 || length > expand_capacity)
    throw kvn::exceptions::error(static_cast<int>(GetLastError()),
                                 L"Unable to expand environment variables for string '{}'!", text);
  buffer.resize(length - 1);
  if (buffer.find(L'%') != std::wstring::npos)
    throw kvn::exceptions::error(static_cast<int>(error_envvar_not_found),
                                 L"Unable to expand all environment variables for source '{}'!", text);
  return buffer;
}

std::wstring ReportGatherer::SystemToolPath(const std::wstring& relative) {
  wchar_t buffer[path_capacity];
  const UINT length = GetSystemWindowsDirectoryW(buffer, path_capacity);
  if (length == 0 || length >= path_capacity)
    throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Unable to get the Windows directory!");
  std::wstring path(buffer, length);
  if (path.back() != L'\\') path += L'\\';
  return path + relative;
}

std::vector<std::uint8_t> ReportGatherer::GetProcessOutput(const std::wstring& program, const std::wstring& arguments) {
  std::vector<std::uint8_t> output;
  kvn::systools::child_process child(quoted_command(program, arguments), [](bool begins) { notify_launch(begins); });
  child.wait_ms = tool_limit();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&child.stdout_read, &child.stdout_write, &attributes, 0))
    throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Unable to create pipe!");
  if (!SetHandleInformation(child.stdout_read, HANDLE_FLAG_INHERIT, 0))
    throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Unable to set handle information!");
  child.startup_info.dwFlags |= STARTF_USESTDHANDLES;
  child.startup_info.hStdOutput = child.stdout_write;
  child.stdout_data = &output;
  child.run();
  end_overdue(child.process_info->process, child.command_line);

  if (output.size() >= 2 && output[0] == '\r' && output[1] == '\n') output.erase(output.begin(), output.begin() + 2);
  if (output.size() >= 2 && output[output.size() - 2] == '\r' && output.back() == '\n') output.resize(output.size() - 2);
  return output;
}

void ReportGatherer::RunProgram(const std::wstring& program, const std::wstring& arguments) {
  kvn::systools::process_handles handles;
  kvn::systools::child_process child(quoted_command(program, arguments), 0, &handles);
  child.run();
  // The child is started without a window (there is no window to hide here); it
  // gets the same time limit as a tool whose output is read.
  const DWORD waited = WaitForSingleObject(handles.process, tool_limit());
  if (waited == WAIT_FAILED)
    throw kvn::exceptions::error(static_cast<int>(GetLastError()), L"Unable to wait for process '{}'!",
                                 child.command_line);
  end_overdue(handles.process, child.command_line);
  handles.close();
}

std::vector<std::uint8_t> ReportGatherer::RunNslookup(const std::wstring& hosts) {
  const std::wstring nslookup = SystemToolPath(L"System32\\nslookup.exe");
  std::vector<std::uint8_t> result;
  std::size_t start = 0;
  while (start <= hosts.size()) {
    std::size_t end = hosts.find(L';', start);
    if (end == std::wstring::npos) end = hosts.size();
    if (end > start) {
      const auto output = GetProcessOutput(nslookup, L"-debug -timeout=2 -type=any " + hosts.substr(start, end - start));
      result.insert(result.end(), output.begin(), output.end());
    }
    start = end + 1;
  }
  return result;
}

std::vector<std::uint8_t> ReportGatherer::GetMsinfoReport(const std::wstring& arguments) {
  const std::wstring path = kvn::files::make_unique_file_name(kvn::files::get_temp_directory(), L"kvn", L"tmp");
  struct remove_on_exit {
    const std::wstring& path;
    ~remove_on_exit() { kvn::files::delete_file(path); }
  } remove{path};
  RunProgram(SystemToolPath(L"System32\\msinfo32.exe"), arguments + L" \"" + path + L"\"");
  handle_guard file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE)
    throw kvn::exceptions::error(static_cast<int>(GetLastError()), L"get_file_content '{}'", path);
  return kvn::files::get_file_content(file.handle);
}

std::vector<kvn::net_diag::trace_hop> ReportGatherer::TraceRoute(const std::wstring& host,
                                                                 const kvn::net_diag::test_stopper& stopper) {
  kvn::net_diag::diag_factory factory;
  const auto executor = factory.create_test_executor(nullptr);
  try {
    auto hops = executor->trace_route_v6(host, stopper);
    if (!hops.empty()) return hops;
  } catch (const kvn::exceptions::error&) {
  }
  kvn::net_diag::test_stopper own;
  return executor->trace_route_v4(host, own);
}

namespace detail {
void set_tool_time_limit_for_testing(std::uint32_t milliseconds) { tool_limit_override = milliseconds; }
}  // namespace detail

}  // namespace kvn::health
