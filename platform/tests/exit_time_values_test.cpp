// The loader's DLL directory is set during main and still read by a load made at
// exit, from an exit handler that the C runtime runs after it has destroyed the
// layer's namespace-scope objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/loader/module.h"
#include "testing/child_process.h"
#include "testing/exit_time_values.h"

namespace {

using kvn::testing::exit_time_row;

kvn::testing::early_exit_handler early_exit_hook __attribute__((init_priority(101)));

// Sets the DLL directory (a write) and loads the test module by its bare name from it.
std::string load_from_dll_directory() {
  const std::string folder = kvn::platform::machine::current().drive_folder('C') + "/Mods";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(KVN_TEST_MODULE_PATH, folder + "/test_module.dll",
                             std::filesystem::copy_options::overwrite_existing);
  if (!SetDllDirectoryW(L"C:\\Mods")) return "set failed " + std::to_string(GetLastError());
  const HMODULE module = LoadLibraryW(L"test_module");
  if (module == nullptr) return "load failed " + std::to_string(GetLastError());
  FreeLibrary(module);
  return "loaded";
}

const exit_time_row rows[] = {
    {"dll_directory", &load_from_dll_directory},
};

KVN_TEST_CHILD(platform_exit_time_value) {
  return kvn::testing::exit_time_child(rows, argc, argv, &kvn::testing::hook_early_exit_reader);
}

TEST(ExitTimeValues, ReadByExitHandlersAsDuringMain) {
  kvn::testing::expect_same_value_at_exit("platform_exit_time_value", rows);
}

}  // namespace
