// The user's name behind the known folders and the product's keys and folders are
// made during main and still read by the framework's exit actions, which run after
// the C runtime has destroyed what main made.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "framework/core/at_exit_actions.h"
#include "framework/instkit/product_identity.h"
#include "framework/instkit/product_paths.h"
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
