#include "tools/dumpwright/dumpwright.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <iterator>

#include "platform/base/errors.h"
#include "platform/base/layer_lines.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/dbghelp/dbghelp.h"
#include "platform/dbghelp/dump_file.h"
#include "platform/files/files.h"
#include "platform/files/find.h"
#include "platform/processes/waitable_process.h"
#include "platform/system/system_time.h"
#include "tools/dumpwright/dump_service.h"

namespace kvn::dumpwright {

using kvn::platform::from_utf8;
using kvn::platform::to_utf8;

namespace {

bool parse_unsigned(const std::wstring& text, int base, std::uint64_t& out) {
  std::wstring digits = text;
  if (base == 16 && digits.size() > 2 && digits[0] == L'0' && (digits[1] == L'x' || digits[1] == L'X'))
    digits.erase(0, 2);
  if (digits.empty() || digits.size() > 16) return false;
  wchar_t* end = nullptr;
  errno = 0;
  const unsigned long long value = std::wcstoull(digits.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != L'\0' || digits[0] == L'-' || digits[0] == L'+') return false;
  out = value;
  return true;
}

// The folder part of a Windows path, with its trailing backslash ("" when none).
std::wstring folder_of(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::uint64_t as_number(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// True when a dump in the folder was written less than `seconds` ago.
bool recent_dump_in(const std::wstring& folder, long seconds) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t limit = static_cast<std::uint64_t>(seconds) * 10000000ull;
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW((folder + L"*.mdmp").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool recent = false;
  do {
    const std::uint64_t written = as_number(found.ftLastWriteTime);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && written + limit > as_number(now)) recent = true;
  } while (!recent && FindNextFileW(find, &found));
  FindClose(find);
  return recent;
}

}  // namespace

std::optional<options> parse_options(const std::vector<std::wstring>& arguments, std::string& error) {
  options o;
  bool have_pid = false;
  static const wchar_t* const known[] = {L"--pid",       L"--exception_ptr", L"--thread_id",   L"--dump_level",
                                         L"--dump_file", L"--comment",       L"--min_interval"};
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::wstring& name = arguments[i];
    // The name first: a word that is no option is named as such, whatever follows it.
    // The value is the next argument as it is, "--" at its start included (a comment
    // carries the crashing program's own text).
    if (std::find(std::begin(known), std::end(known), name) == std::end(known)) {
      error = "unknown option " + to_utf8(name);
      return std::nullopt;
    }
    if (i + 1 >= arguments.size()) {
      error = "option " + to_utf8(name) + " lacks its value";
      return std::nullopt;
    }
    const std::wstring& value = arguments[i + 1];
    std::uint64_t number = 0;
    auto numeric = [&](int base, std::uint64_t max) {
      if (parse_unsigned(value, base, number) && number <= max) return true;
      error = "option " + to_utf8(name) + " has a malformed value: " + to_utf8(value);
      return false;
    };
    if (name == L"--pid") {
      if (!numeric(10, 0xFFFFFFFFu) || number == 0) {
        error = "option --pid needs a process id";
        return std::nullopt;
      }
      o.pid = static_cast<DWORD>(number);
      have_pid = true;
    } else if (name == L"--exception_ptr") {
      if (!numeric(16, ~0ull)) return std::nullopt;
      o.exception_pointers = number;
    } else if (name == L"--thread_id") {
      if (!numeric(10, 0xFFFFFFFFu)) return std::nullopt;
      o.thread_id = static_cast<DWORD>(number);
    } else if (name == L"--dump_level") {
      if (!numeric(10, 0x7FFFFFFF)) return std::nullopt;
      o.dump_level = static_cast<int>(number);
    } else if (name == L"--dump_file") {
      o.dump_file = value;
    } else if (name == L"--comment") {
      o.comment = value;
    } else {  // --min_interval
      if (!numeric(10, 0x7FFFFFFF)) return std::nullopt;
      o.min_interval = static_cast<long>(number);
    }
  }
  if (!have_pid || o.dump_file.empty()) {
    error = "--pid and --dump_file are required";
    return std::nullopt;
  }
  return o;
}

DWORD dump_type_for_level(int level) {
  DWORD type = MiniDumpWithThreadInfo | MiniDumpWithFullMemoryInfo | MiniDumpWithTokenInformation |
               MiniDumpWithUnloadedModules | MiniDumpWithIndirectlyReferencedMemory | MiniDumpWithProcessThreadData;
  if (level & 0x2) type |= MiniDumpWithFullMemory;
  if (level & 0x4) type |= MiniDumpWithHandleData;
  if (level & 0x8) type |= MiniDumpWithDataSegs;
  if (level & 0x20) type |= MiniDumpWithPrivateReadWriteMemory;
  return type;
}

int write_dump(const options& o) {
  if (o.min_interval > 0 && recent_dump_in(folder_of(o.dump_file), o.min_interval)) {
    std::fprintf(stderr, "Dumpwright: a dump was written less than %ld seconds ago, not dumping\n", o.min_interval);
    return exit_not_written;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, o.pid);
  if (process == nullptr) {
    std::fprintf(stderr, "Dumpwright: process %u can't be opened (%u)\n", o.pid, GetLastError());
    return exit_no_process;
  }
  // Root's dump stays root's (dump_file.h): a new file, 0600, whoever owns the folder.
  HANDLE file = kvn::platform::create_dump_file(o.dump_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, 0);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "Dumpwright: the dump file can't be created (%u)\n", GetLastError());
    CloseHandle(process);
    return exit_no_file;
  }
  std::wstring comment = L"Dumped by Dumpwright";
  if (!o.comment.empty()) comment += L"\r\n" + o.comment;
  MINIDUMP_USER_STREAM stream{CommentStreamW, static_cast<ULONG>((comment.size() + 1) * sizeof(WCHAR)),
                              comment.data()};
  MINIDUMP_USER_STREAM_INFORMATION streams{1, &stream};
  MINIDUMP_EXCEPTION_INFORMATION exception{o.thread_id,
                                           reinterpret_cast<PEXCEPTION_POINTERS>(o.exception_pointers), TRUE};
  const BOOL written = MiniDumpWriteDump(process, o.pid, file, static_cast<MINIDUMP_TYPE>(dump_type_for_level(o.dump_level)),
                                         o.exception_pointers != 0 ? &exception : nullptr, &streams, nullptr);
  const DWORD error = GetLastError();
  if (written)
    CloseHandle(file);
  else
    kvn::platform::discard_dump_file(file, o.dump_file.c_str());
  CloseHandle(process);
  if (!written) {
    std::fprintf(stderr, "Dumpwright: the dump of process %u failed (0x%08X)\n", o.pid, error);
    return exit_dump_failed;
  }
  return exit_written;
}

namespace {

// The usage on standard output: false when it could not be written.
bool print_usage() {
  std::printf(
      "usage: Dumpwright.exe --pid N --dump_file PATH [--exception_ptr HEX]\n"
      "                      [--thread_id N] [--dump_level L] [--comment TEXT]\n"
      "                      [--min_interval S]\n"
      "       Dumpwright.exe --service [--endpoint NAME]\n");
  return std::fflush(stdout) == 0;
}

// True when an option name of the list (every other argument from the first) is --help or -h.
bool asks_for_help(const std::vector<std::wstring>& arguments, std::size_t first) {
  for (std::size_t i = first; i < arguments.size(); i += 2)
    if (arguments[i] == L"--help" || arguments[i] == L"-h") return true;
  return false;
}

// The service's options, checked before the machine is taken; an empty text when they are good.
std::string check_service_options(const std::vector<std::wstring>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); i += 2) {
    if (arguments[i] != L"--endpoint") return "unknown service option " + to_utf8(arguments[i]);
    if (i + 1 >= arguments.size() || arguments[i + 1].empty()) return "option --endpoint needs a value";
  }
  return {};
}

// Takes the machine folder KVN_MACHINE names (made when missing): false, with one line
// naming the folder, when it can't be used. Taken here, before any Win32 call needs it, so
// that an unusable folder is a clear error and not an exception out of such a call.
bool take_machine() {
  try {
    kvn::platform::machine::current();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Dumpwright: %s\n", kvn::platform::as_one_line(e.what()).c_str());
    return false;
  }
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::wstring> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(from_utf8(argv[i]));
  const bool service = !arguments.empty() && arguments[0] == L"--service";
  if (asks_for_help(arguments, service ? 1 : 0)) return print_usage() ? exit_help : exit_bad_arguments;
  if (service) {
    const std::string error = check_service_options(arguments);
    if (!error.empty()) {
      std::fprintf(stderr, "Dumpwright: %s\n", error.c_str());
      return exit_bad_arguments;
    }
    if (!take_machine()) return exit_no_machine;
    return run_service(std::vector<std::wstring>(arguments.begin() + 1, arguments.end()));
  }
  std::string error;
  const auto o = parse_options(arguments, error);
  if (!o) {
    std::fprintf(stderr, "Dumpwright: %s\n", error.c_str());
    return exit_bad_arguments;
  }
  if (!take_machine()) return exit_no_machine;
  return write_dump(*o);
}

}  // namespace kvn::dumpwright
