// The user's name behind the known folders, the product's keys and folders, the OS
// version record and the cache of the installation state are made during main and
// still used by the framework's exit actions, which run after the C runtime has
// destroyed what main made and its namespace-scope objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "framework/core/at_exit_actions.h"
#include "framework/core/environment.h"
#include "framework/instkit/installation_queries.h"
#include "framework/instkit/product_identity.h"
#include "framework/instkit/product_paths.h"
#include "framework/instkit/tests/identity_override.h"
#include "platform/base/utf16.h"
#include "platform/system/known_folders.h"
#include "testing/child_process.h"
#include "testing/exit_time_values.h"

namespace kvn::product_info {
namespace {

using kvn::testing::exit_time_row;

std::string local_app_data() {
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
  char code[16];
  std::snprintf(code, sizeof code, "%08x ", static_cast<unsigned>(result));
  const std::string text = code + (path != nullptr ? kvn::platform::to_utf8(path) : std::string());
  ::CoTaskMemFree(path);
  return text;
}

// A running identity that outlives exit, as the process's own does.
void use_leaked_identity() {
  static const ProductIdentity& identity = *new ProductIdentity(detail::build_identity(L"ostrel-antivirus", L""));
  detail::set_identity_override(&identity);
}

std::string os_version() {
  const auto version = kvn::environment::os_version::instance();
  return std::to_string(version->major()) + "." + std::to_string(version->minor());
}

// An installation of the leaked identity, made once per process.
void install_once() {
  static const bool installed = [] {
    const std::wstring key = get_current_product_registry_subkey();
    using kvn::instkit_tests::set_string;
    set_string(HKEY_LOCAL_MACHINE, key, L"ProgramFolder", L"C:\\Prog", KEY_WOW64_32KEY);
    set_string(HKEY_LOCAL_MACHINE, key, L"DataFolder", L"C:\\Data", KEY_WOW64_32KEY);
    set_string(HKEY_LOCAL_MACHINE, key, L"SetupFolder", L"C:\\Setup", KEY_WOW64_32KEY);
    kvn::instkit_tests::write_text_file(L"C:\\Setup\\setup.ini",
                                        "[Common]\nGUID=g\nEdition=3\nProductId=ostrel-av\n"
                                        "[parts.program.current]\nname=Program\nversion=1500\n"
                                        "[parts.program.groups]\nmain=1\n");
    return true;
  }();
  (void)installed;
}

// The program's version, twice: the first call of a process fills the cache of the
// installation state, the second compares with it and refills it (both writes).
std::string program_version() {
  use_leaked_identity();
  install_once();
  std::string text;
  for (int i = 0; i < 2; ++i) {
    std::uint32_t version = 0;
    const bool read = kvn::instkit::GetProgramVersion(&version, nullptr);
    text += (read ? "" : "failed ") + std::to_string(version) + " ";
  }
  return text;
}

const exit_time_row rows[] = {
    {"machine_user_name", [] { return std::to_string(static_cast<unsigned>(kvn::platform::machine_user_name().data()[0])); }},
    {"local_app_data", &local_app_data},
    {"product_registry_subkey",
     [] {
       use_leaked_identity();
       return kvn::testing::units_through(get_current_product_registry_subkey());
     }},
    {"product_data_dir",
     [] {
       use_leaked_identity();
       return kvn::testing::units_through(get_current_product_data_dir());
     }},
    {"os_version", &os_version},
    {"program_version", &program_version},
};

// The exit reader is a framework exit action; the framework's final exit run
// starts it after the C runtime has destroyed the statics made during main.
void add_exit_action(const exit_time_row& row) {
  kvn::lifetime::impl::at_exit_actions::add(kvn::lifetime::create_at_exit_action_node(
      5, [read = row.read] { kvn::testing::child_say("exit " + read()); }));
}

KVN_TEST_CHILD(exit_time_value) { return kvn::testing::exit_time_child(rows, argc, argv, &add_exit_action); }

TEST(ExitTimeValues, ReadByExitActionsAsDuringMain) {
  kvn::testing::expect_same_value_at_exit("exit_time_value", rows);
}

}  // namespace
}  // namespace kvn::product_info
