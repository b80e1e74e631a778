// The dump writers: the entry used by the exception handlers (limit and duplicate
// check), the outside dumper program, the in-process writer with its retries, and
// the live kernel dump. Every writer runs under the handler's dump lock.
#include <cstring>
#include <cwchar>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/ntdll_loader_functions.h"
#include "framework/crashguard/crash_handler.h"
#include "framework/crashguard/crashguard_module.h"
#include "framework/crashguard/detail/dbghelp_calls.h"
#include "framework/crashguard/detail/platform_calls.h"
#include "framework/log/log.h"
#include "framework/system/loader_lock.h"
#include "framework/system/system_version.h"
#include "platform/base/errors.h"
#include "platform/dbghelp/dump_file.h"
#include "platform/exceptions/guarded.h"
#include "platform/files/files.h"
#include "platform/files/find.h"
#include "platform/files/reparse_points.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/waitable_process.h"
#include "platform/security/thread_file_identity.h"
#include "platform/sync/wait.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"

namespace kvn::crashguard {

namespace {

constexpr auto here = [](int line) { return kvn::log::make_location("crashguard", "4AF4BFDF", line); };
constexpr auto in_process_where = [](int line) { return kvn::log::make_location("crashguard", "A27714DF", line); };

void log_text(int level, int line, const std::string& text) {
  kvn::log::LogText(kvn::log::GetLogger(), level, here(line), text);
}

// The context of the last exception passed to DumpException.
alignas(16) CONTEXT last_dumped_context;

constexpr DWORD create_no_window = 0x08000000;
constexpr DWORD create_unicode_environment = 0x00000400;
constexpr DWORD fsctl_set_compression = 0x9C040;
constexpr ULONG32 comment_stream_w = CommentStreamW;

// Copies at most 2048 characters, double quotes replaced by single ones.
void sanitize_comment(const wchar_t* comment, wchar_t (&out)[comment_chars + 1]) {
  std::size_t n = 0;
  if (comment != nullptr)
    for (; n < comment_chars && comment[n] != L'\0'; ++n) out[n] = comment[n] == L'"' ? L'\'' : comment[n];
  out[n] = L'\0';
}

std::int32_t dump_level(std::int32_t flags) {
  std::int32_t level = (flags & DumpLevel32) != 0 ? 32 : (flags & DumpLevel16) != 0 ? 16 : 21;
  if ((flags & FullMemory) != 0) level |= 2;
  return level;
}

// Copies `text` into a fixed array, cut to its size.
template <std::size_t N>
void copy_into(wchar_t (&out)[N], std::wstring_view text) {
  const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::wmemcpy(out, text.data(), n);
  out[n] = L'\0';
}

std::wstring hex_pointer(const void* pointer) {
  wchar_t text[17];
  std::swprintf(text, 17, L"%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
  return text;
}

}  // namespace

namespace detail {

bool AppendArgument(wchar_t* buffer, std::size_t capacity, std::size_t& length, std::wstring_view argument,
                    bool quote) {
  const std::size_t start = length;
  auto put = [&](wchar_t c) {
    if (length + 1 >= capacity) return false;
    buffer[length++] = c;
    return true;
  };
  auto fail = [&] {
    length = start;
    if (capacity > 0) buffer[length] = L'\0';
    return false;
  };
  if (!quote) quote = argument.empty() || argument.find_first_of(L" \t\"") != std::wstring_view::npos;
  if (start > 0 && !put(L' ')) return fail();
  if (quote && !put(L'"')) return fail();
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote itself escaped.
    const std::size_t times = c == L'"' ? backslashes * 2 + 1 : backslashes;
    for (std::size_t i = 0; i < times; ++i)
      if (!put(L'\\')) return fail();
    backslashes = 0;
    if (!put(c)) return fail();
  }
  // Backslashes before the closing quote are doubled so that they don't escape it.
  for (std::size_t i = 0; i < (quote ? backslashes * 2 : backslashes); ++i)
    if (!put(L'\\')) return fail();
  if (quote && !put(L'"')) return fail();
  buffer[length] = L'\0';
  return true;
}

}  // namespace detail

void CrashHandler::BuildDumpFilePath(const wchar_t* file_name, std::int32_t flags) {
  if (dump_directory_.empty())
    log_text(7, __LINE__, "Attempted to dump without setting dump directory. Root will be used...");
  if (file_name != nullptr) {
    copy_into(dump_file_name_, file_name);
  } else {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const wchar_t* format = (flags & KernelManual) != 0 ? L"unp%u%ux-kernel-manual.dmp"
                            : (flags & Manual) != 0     ? L"unp%u%ui-manual.mdmp"
                                                        : L"unp%u%ui-unhandled.mdmp";
    std::swprintf(dump_file_name_, path_chars, format, static_cast<unsigned>(now.dwHighDateTime),
                  static_cast<unsigned>(now.dwLowDateTime));
  }
  std::wstring path = dump_directory_;
  std::wstring_view name = dump_file_name_;
  while (!name.empty() && (name.front() == L'\\' || name.front() == L'/')) name.remove_prefix(1);
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += name;
  copy_into(dump_file_path_, path);
  detail::create_directories(dump_directory_.c_str());
}

std::int32_t CrashHandler::DumpException(EXCEPTION_POINTERS* pointers, bool counted, const wchar_t* comment,
                                         std::int32_t flags, DWORD process_id) {
  // The process's own dump, written with its own identity whatever the thread holds
  // (another account's, inside a thread_file_identity scope); the thread's is given
  // back at the end, for a thread that goes on.
  const kvn::platform::thread_own_identity own_identity;
  if (!installed_) {
    log_text(7, __LINE__, "CrashHandler not installed.");
    return dump_result::not_installed;
  }
  if ((flags & Forced) == 0 && counted && remaining_dumps_.fetch_sub(1) <= 0) {
    log_text(4, __LINE__, "CrashHandler dump limit reached.");
    return dump_result::limit_or_duplicate;
  }
  if (pointers != nullptr && pointers->ContextRecord != nullptr) {
    // The check and the copy run under the dump lock, so that two threads that
    // crash with one context don't both pass the check.
    kvn::threading::critical_section_lock lock(dump_lock_);
    if ((flags & Forced) == 0 &&
        std::memcmp(pointers->ContextRecord, &last_dumped_context, sizeof(CONTEXT)) == 0) {
      log_text(4, __LINE__, "Exception was already dumped, ignoring...");
      return dump_result::limit_or_duplicate;
    }
    if (duplicate_check_hook_ != nullptr) duplicate_check_hook_();
    std::memcpy(&last_dumped_context, pointers->ContextRecord, sizeof(CONTEXT));
  }
  std::int32_t result = dump_result::exception_while_dumping;
  const bool completed = kvn::platform::guarded(
      [&] {
        const std::int32_t external = DumpWithDumper(pointers, nullptr, comment, flags, nullptr, process_id);
        std::int32_t r = external;
        if (external != dump_result::written && external != dump_result::limit_or_duplicate) {
          r = DumpInProcess(pointers, nullptr, comment, flags, process_id);
          kvn::log::WriteFormatted(8, here(__LINE__),
                                   "Minidump generation via Dumpwright failed with error {}, retried in-process.",
                                   external);
        }
        if (r != dump_result::written)
          kvn::log::WriteFormatted(8, here(__LINE__), "In-process minidump generation failed with error {}.", r);
        else
          kvn::log::WriteFormatted(4, here(__LINE__), "Minidump created successfully. Exception code is: {:x}",
                                   pointers != nullptr && pointers->ExceptionRecord != nullptr
                                       ? pointers->ExceptionRecord->ExceptionCode
                                       : 0u);
        result = r;
      },
      kvn::platform::execute_handler_filter);
  if (!completed) {
    log_text(8, __LINE__, "Failed to write minidump, SEH exception encountered");
    return dump_result::exception_while_dumping;
  }
  return result;
}

std::int32_t CrashHandler::DumpWithDumper(EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                          const wchar_t* comment, std::int32_t flags, const wchar_t* dumper_directory,
                                          DWORD process_id) {
  // The dumper is looked up and started with the process's own identity, under the
  // rule for what root may start on another account's machine.
  const kvn::platform::thread_own_identity own_identity;
  kvn::threading::critical_section_lock lock(dump_lock_);
  BuildDumpFilePath(file_name, flags);
  if (dumper_directory != nullptr) {
    std::wstring directory(dumper_directory, std::min<std::size_t>(std::wcslen(dumper_directory), path_chars));
    if (directory.empty() || directory.back() != L'\\') directory += L'\\';
    copy_into(dumper_file_, directory + L"Dumpwright.exe");
  } else {
    copy_into(dumper_file_, dumper_path_);
  }
  if (dumper_file_[0] == L'\0') {
    log_text(7, __LINE__, "Process dumper filename was not set");
    return dump_result::no_process_or_no_dumper;
  }
  wchar_t sanitized[comment_chars + 1];
  sanitize_comment(comment, sanitized);
  std::int32_t level = dump_level(flags);
  if (full_dump_fraction_ != 0 && sample_ % std::max<std::int32_t>(1, full_dump_fraction_) == 0) level |= 2;
  const DWORD thread_id = process_id == GetCurrentProcessId() ? GetCurrentThreadId() : 0;
  const std::int32_t min_interval = (flags & Forced) != 0 ? 0 : 60;

  // The command line is built from its arguments by the quoting rules of the
  // runtime's split, so that no comment or path can change the arguments that follow.
  const std::wstring arguments[] = {
      dumper_file_,         L"--pid",           std::to_wstring(static_cast<std::int32_t>(process_id)),
      L"--exception_ptr",   hex_pointer(pointers), L"--thread_id", std::to_wstring(static_cast<std::int32_t>(thread_id)),
      L"--dump_level",      std::to_wstring(level), L"--dump_file", dump_file_path_,
      L"--comment",         sanitized,          L"--min_interval", std::to_wstring(min_interval)};
  std::size_t length = 0;
  command_line_[0] = L'\0';
  for (std::size_t i = 0; i < std::size(arguments); ++i) {
    const bool quoted = i == 0 || i == 10 || i == 12;
    if (!detail::AppendArgument(command_line_, command_line_chars, length, arguments[i], quoted)) break;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  DWORD creation = create_no_window | create_unicode_environment;
  if (attribute_list_ != nullptr) {
    startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    startup.lpAttributeList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_list_);
    creation |= EXTENDED_STARTUPINFO_PRESENT | CREATE_PROTECTED_PROCESS;
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(dumper_file_, command_line_, nullptr, nullptr, FALSE, creation, nullptr, nullptr,
                      &startup.StartupInfo, &process)) {
    kvn::log::WriteFormatted(7, here(__LINE__), "Failed to start process dumper at '{}' due to error: {}",
                             std::wstring(dumper_file_), GetLastError());
    return dump_result::dumper_failed;
  }
  // The dumper may wait out its minimum interval before it writes; beyond that and
  // a margin it is not waited for any longer, so the dump lock is given back.
  const DWORD limit = static_cast<DWORD>(min_interval) * 1000 + dumper_wait_margin_ms_;
  const DWORD waited = WaitForSingleObject(process.hProcess, limit);
  DWORD exit_code = 0;
  std::int32_t result;
  if (waited != WAIT_OBJECT_0) {
    kvn::log::WriteFormatted(7, here(__LINE__), "Dumper process did not finish within {} ms", limit);
    result = dump_result::dumper_failed;
  } else if (!GetExitCodeProcess(process.hProcess, &exit_code)) {
    kvn::log::WriteFormatted(7, here(__LINE__), "Failed to get exit code from dumper process, error: {}",
                             GetLastError());
    result = dump_result::dumper_failed;
  } else {
    result = static_cast<std::int32_t>(exit_code);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (waited != WAIT_OBJECT_0 || (result == dump_result::dumper_failed && exit_code == 0)) return result;
  if (result == dump_result::written) owner_->EmitDumpWritten();
  if (crashing_) owner_->EmitCrashDump();
  return result;
}

std::int32_t CrashHandler::DumpInProcess(EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                         const wchar_t* comment, std::int32_t flags, DWORD process_id) {
  const kvn::platform::thread_own_identity own_identity;
  kvn::threading::critical_section_lock lock(dump_lock_);
  if (mini_dump_write_dump_ == nullptr) return dump_result::not_available;
  BuildDumpFilePath(file_name, flags);
  wchar_t sanitized[comment_chars + 1];
  sanitize_comment(comment, sanitized);
  const MiniDumpRequest request{dump_level(flags), process_id, pointers, dump_file_path_, sanitized};
  const std::int32_t result = WriteMiniDump(request, mini_dump_write_dump_);
  if (result == dump_result::written) owner_->EmitDumpWritten();
  if (crashing_) owner_->EmitCrashDump();
  return result;
}

std::int32_t CrashHandler::WriteMiniDump(const MiniDumpRequest& request, MiniDumpWriteDumpFn entry) {
  const kvn::platform::thread_own_identity own_identity;
  // A root process's dump stays root's (dump_file.h): a new file, 0600, whoever owns the folder.
  HANDLE file = kvn::platform::create_dump_file(request.path, GENERIC_ALL, FILE_SHARE_READ, CREATE_ALWAYS, 0);
  if (file == INVALID_HANDLE_VALUE) return dump_result::file_not_created;
  USHORT compression = 1;
  DWORD returned = 0;
  DeviceIoControl(file, fsctl_set_compression, &compression, sizeof compression, nullptr, 0, &returned, nullptr);
  const bool own = request.process_id == GetCurrentProcessId();
  HANDLE process = own ? GetCurrentProcess() : OpenProcess(MAXIMUM_ALLOWED, FALSE, request.process_id);
  if (process == nullptr) {
    CloseHandle(file);
    return dump_result::no_process_or_no_dumper;
  }
  MINIDUMP_EXCEPTION_INFORMATION exception{GetCurrentThreadId(), request.pointers, FALSE};
  std::wstring text = L"Dumped by CrashHandler";
  if (request.comment != nullptr && request.comment[0] != L'\0') text += std::wstring(L"\r\n") + request.comment;
  MINIDUMP_USER_STREAM stream{comment_stream_w, static_cast<ULONG>((text.size() + 1) * sizeof(WCHAR)), text.data()};
  MINIDUMP_USER_STREAM_INFORMATION streams{1, &stream};

  std::uint32_t type = 0x41967;
  if ((request.level & 0x2) == 0) type &= ~0x2u;
  if ((request.level & 0x8) == 0) type &= ~0x1u;
  if ((request.level & 0x4) == 0) type &= ~0x4u;
  std::uint32_t groups[] = {0x41800, 0x165, 0x2};
  std::size_t remaining = std::size(groups);
  std::int32_t result = dump_result::all_attempts_failed;
  for (int attempt = 1;; ++attempt) {
    using f = kvn::systools::ntdll_loader_functions;
    if (f::ldr_lock_loader_lock == nullptr || f::ldr_unlock_loader_lock == nullptr) {
      if (!own) CloseHandle(process);
      CloseHandle(file);
      throw kvn::exceptions::fatal(-1, "NtDll Fncs not initialized");
    }
    ULONG_PTR cookie = 0;
    const NTSTATUS status = f::ldr_lock_loader_lock(0, nullptr, &cookie);
    if (status != STATUS_SUCCESS) {
      if (!own) CloseHandle(process);
      CloseHandle(file);
      throw kvn::exceptions::error(static_cast<int>(status), "LdrLockLoaderLock");
    }
    const std::uint32_t current = type;
    // The next attempt's type: groups removed from the end until one changes it.
    while (remaining > 0) {
      const std::uint32_t before = type;
      type &= ~groups[--remaining];
      if (type != before) break;
    }
    const BOOL written = entry(process, request.process_id, file, static_cast<MINIDUMP_TYPE>(current),
                               request.pointers != nullptr ? &exception : nullptr, &streams, nullptr);
    kvn::systools::unlock_loader_lock(cookie);
    if (written) {
      kvn::log::WriteFormatted(2, in_process_where(__LINE__), "Dumped in-process on attempts {} with flags {:x}",
                               attempt, current);
      result = dump_result::written;
      break;
    }
    if (remaining == 0) break;
  }
  if (!own) CloseHandle(process);
  if (result == dump_result::written)
    CloseHandle(file);
  else
    kvn::platform::discard_dump_file(file, request.path);
  return result;
}

std::int32_t CrashHandler::DumpKernel(const wchar_t* file_name, bool force) {
  const kvn::platform::thread_own_identity own_identity;
  if (!kvn::systools::is_windows_version_or_greater(6, 3)) return dump_result::not_available;
  kvn::threading::critical_section_lock lock(dump_lock_);
  if (!force) {
    std::wstring pattern = dump_directory_;
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += file_name != nullptr ? file_name : L"*-kernel-manual.*";
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      FindClose(find);
      return dump_result::written;
    }
  }
  BuildDumpFilePath(file_name, KernelManual);
  HANDLE file = kvn::platform::create_dump_file(dump_file_path_, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                                                FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    throw kvn::exceptions::error(static_cast<int>(error),
                                 kvn::log::FormatMessage("Dump file '{}' could not be created, error code: {}",
                                                         std::wstring(dump_file_path_), error));
  }
  detail::live_dump_control control{};
  control.file = file;
  control.flags = kvn::systools::is_windows_version_or_greater(10, 0) ? 1 : 0;
  const NTSTATUS status = detail::live_kernel_dump(control);
  if (status != STATUS_SUCCESS) {
    kvn::platform::discard_dump_file(file, dump_file_path_);
    return dump_result::all_attempts_failed;
  }
  CloseHandle(file);
  owner_->EmitDumpWritten();
  return dump_result::written;
}

}  // namespace kvn::crashguard
