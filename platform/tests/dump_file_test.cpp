// A dump file holds a process's memory: it is its writer's alone (0600) from its creation
// on, whatever the umask, whether root makes it (its own dump) or a thread of another
// account (an ordinary process, the dump service writing as its caller).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/path_mapper.h"
#include "platform/dbghelp/dump_file.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/security/thread_file_identity.h"
#include "testing/other_users.h"
#include "testing/owners_machine.h"

namespace kvn::platform {
namespace {

constexpr uid_t another_account = 65534;
constexpr uid_t third_account = 4242;
using kvn::testing::mode_owner_content;

std::string host_of(const std::wstring& path) {
  mapped_path mapped;
  EXPECT_EQ(path_mapper::current().map(path, mapped), 0u);
  return mapped.host;
}

TEST(DumpFile, IsItsWritersAloneFromItsCreationWhateverTheUmask) {
  const bool root = ::geteuid() == 0;
  const bool others_pass = kvn::testing::folder_above_closed_to_others(machine::current().root()).empty();
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Dumps", nullptr));
  const std::string folder = host_of(L"C:\\Dumps");
  if (root) {
    // Another account's thread reaches the folder and writes into it.
    ASSERT_EQ(::chmod(machine::current().root().c_str(), 0755), 0);
    // The folder's new mode fitted first, as the machine's watch would within a second,
    // so that its fit can't set the drive opened below back to 0700 under the rows.
    fit_machine(machine::current());
    ASSERT_EQ(::chmod(host_of(L"C:\\").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  }
  struct row {
    const char* what;
    bool as_another;      // the thread holds another account's identity (the service as its caller)
    mode_t umask;
    const char* earlier;  // a file already at the name: "mine" (the writer's own, 0644) or "third's" (0666)
  };
  const row rows[] = {
      {"new, umask 0", false, 0, nullptr},
      {"new, umask 0277", false, 0277, nullptr},
      {"new as another account, umask 0", true, 0, nullptr},
      {"new as another account, umask 0277", true, 0277, nullptr},
      {"the writer's own earlier file", false, 022, "mine"},
      {"another account's own earlier file", true, 022, "mine"},
      {"a third account's file the writer may write", true, 022, "third's"},
  };
  int index = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.as_another && (!root || !others_pass)) continue;
    const std::wstring path = L"C:\\Dumps\\d" + std::to_wstring(index++) + L".mdmp";
    const std::string host = host_of(path);
    const uid_t writer = r.as_another ? another_account : ::geteuid();
    if (r.earlier != nullptr) {
      std::ofstream(host) << "earlier";
      const bool third = std::string(r.earlier) == "third's";
      if (root) {
        ASSERT_EQ(::chown(host.c_str(), third ? third_account : writer, 0), 0);
      }
      ASSERT_EQ(::chmod(host.c_str(), third ? 0666 : 0644), 0);
    }
    const std::string before = mode_owner_content(host);
    const mode_t previous = ::umask(r.umask);
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    {
      std::optional<thread_file_identity> as_caller;
      if (r.as_another) as_caller.emplace(file_identity{another_account, another_account, {}});
      file = create_dump_file(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, 0);
      error = GetLastError();
    }
    ::umask(previous);
    // Root's own dump is always a new file; another account's thread takes only its own.
    const bool roots_own = root && !r.as_another;
    if (r.earlier != nullptr && (roots_own || std::string(r.earlier) == "third's")) {
      EXPECT_EQ(file, INVALID_HANDLE_VALUE);
      EXPECT_EQ(error, roots_own ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
      EXPECT_EQ(mode_owner_content(host), before);
      continue;
    }
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << error;
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "MDMP", 4, &written, nullptr));
    CloseHandle(file);
    EXPECT_EQ(mode_owner_content(host), "600 " + std::to_string(writer) + " MDMP");
  }
}

}  // namespace
}  // namespace kvn::platform
