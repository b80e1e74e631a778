// kvn_crash_demo DUMP_FOLDER: installs the crash guard with the reporter's flags and
// dump limit, dumping into DUMP_FOLDER (an existing Windows folder of the machine),
// prints the id of the thread that is about to crash, and writes to address 0x10
// (where nothing is ever mapped) on that thread. The crash guard's unhandled-exception
// filter writes the dump ("unp...mdmp") and the process ends with the access
// violation's code. A missing or extra argument or an option other than --help is
// one line naming the word, then the usage's first line, and exit code 2. When the
// crash guard can't be installed (a folder that is no existing folder of the machine,
// hooks that fail) it says so in one line and ends with exit code 2 instead of
// crashing undumped; so it does for a folder it may not write (read-only, or closed to
// this account, also one below a folder this account can't enter: "access denied
// (error 5)").
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "framework/core/main_exit_list.h"
#include "framework/crashguard/crashguard.h"
#include "framework/crashguard/crashguard_module.h"
#include "platform/base/machine.h"
#include "platform/base/errors.h"
#include "platform/base/layer_lines.h"
#include "platform/base/utf16.h"
#include "platform/security/thread_file_identity.h"
#include "platform/sync/wait.h"
#include "platform/threads/thread.h"

namespace {

// The deliberate fault this program shows. noipa keeps the address a parameter: the
// compiler neither inlines the call nor sees the constant 0x10 here, so the write
// stays a plain store that faults at run time.
[[gnu::noipa]] void write_to(std::uintptr_t address) { *reinterpret_cast<volatile int*>(address) = 0x4B; }

DWORD crashing_thread(LPVOID) {
  std::printf("thread %lu writes to address 0x10\n", static_cast<unsigned long>(GetCurrentThreadId()));
  std::fflush(stdout);
  write_to(0x10);
  return 0;
}

constexpr const char* kUsageLine = "usage: kvn_crash_demo DUMP_FOLDER\n";
constexpr const char* kUsageRest =
    "Installs the crash guard dumping into DUMP_FOLDER, an existing Windows folder of\n"
    "the machine (e.g. 'C:\\ProgramData\\Ostrel\\Antivirus\\Dumps'), then crashes on a\n"
    "thread of its own.\n";

// What is wrong with the words after the program's name; empty when they are one
// folder or --help alone. A word that starts with '-' is an option, never a folder
// (a Windows folder starts with its drive).
std::string wrong_word(int argc, char** argv) {
  if (argc < 2) return "missing DUMP_FOLDER";
  if (argc > 2) return std::string("unexpected argument ") + argv[2];
  if (argv[1][0] == '-' && std::strcmp(argv[1], "--help") != 0) return std::string("unknown option ") + argv[1];
  return {};
}

// Why the crash guard was not installed, for the results that leave nothing to dump with.
std::string not_installed(std::int32_t result, const char* folder) {
  namespace installed = kvn::crashguard::install_result;
  switch (result) {
    case installed::external_dumping:
    case installed::internal_dumping_only:
      return {};
    case installed::no_dump_directory:
      return std::string(folder) + " is not an existing folder";
    case installed::hooks_failed:
      return "the crash guard's hooks could not be installed";
    case installed::no_file_name:
      return "the crash guard could not name this program";
    default:
      return "the crash guard was not installed (" + std::to_string(result) + ")";
  }
}

// A check's refusal in words.
std::string reason_of(DWORD error) {
  if (error == ERROR_ACCESS_DENIED) return "access denied (error 5)";
  return "error " + std::to_string(error);
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string wrong = wrong_word(argc, argv); !wrong.empty()) {
    std::fprintf(stderr, "kvn_crash_demo: %s\n%s", wrong.c_str(), kUsageLine);
    return 2;
  }
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsageLine, stdout);
    std::fputs(kUsageRest, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The machine folder is taken first, so that an unusable one is a clear error and
  // not an exception out of the crash guard's set-up.
  try {
    kvn::platform::machine::current();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvn_crash_demo: %s\n", kvn::platform::as_one_line(e.what()).c_str());
    return 2;
  }
  const std::wstring folder = kvn::platform::from_utf8(argv[1]);
  const std::int32_t installed = kvn::crashguard::GlobalModuleHolder::Get().Install(folder, 0x3EF, 3);
  // The crash guard takes an existing folder it can't write; its dump would then be
  // lost with the crash. A folder below one this account can't enter it takes for no
  // folder at all: the check (which makes no file there) says why, and its reason is
  // the line. Install's result stays as it is.
  const DWORD refused = kvn::platform::check_folder_writable(folder);
  std::string why = not_installed(installed, argv[1]);
  if (installed == kvn::crashguard::install_result::no_dump_directory && refused == ERROR_ACCESS_DENIED) why.clear();
  if (why.empty() && refused != ERROR_SUCCESS)
    why = "cannot write in " + std::string(argv[1]) + ": " + reason_of(refused);
  if (!why.empty()) {
    std::fprintf(stderr, "kvn_crash_demo: %s\n", why.c_str());
    kvn::main::impl::at_exit_action_node::run_all();
    return 2;
  }
  std::printf("crash guard installed: %d\n", installed);
  std::fflush(stdout);
  HANDLE thread = CreateThread(nullptr, 0, &crashing_thread, nullptr, 0, nullptr);
  if (thread == nullptr) return 1;
  WaitForSingleObject(thread, INFINITE);
  kvn::main::impl::at_exit_action_node::run_all();
  return 0;
}
