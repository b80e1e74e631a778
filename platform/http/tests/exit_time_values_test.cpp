// The table of WinHTTP handles is a namespace-scope object still used by a session
// opened at exit (a backend request made from an exit handler), from an exit
// handler that the C runtime runs after it has destroyed it.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/http/winhttp.h"
#include "testing/child_process.h"
#include "testing/exit_time_values.h"

namespace {

using kvn::testing::exit_time_row;

kvn::testing::early_exit_handler early_exit_hook __attribute__((init_priority(101)));

// Opens a session (entered into the handle table) and closes it (taken out).
std::string open_and_close_session() {
  const HINTERNET session = WinHttpOpen(L"exit-time", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  if (session == nullptr) return "open failed " + std::to_string(GetLastError());
  return WinHttpCloseHandle(session) ? "opened and closed" : "close failed " + std::to_string(GetLastError());
}

const exit_time_row rows[] = {
    {"handle_table", &open_and_close_session},
};

KVN_TEST_CHILD(http_exit_time_value) {
  return kvn::testing::exit_time_child(rows, argc, argv, &kvn::testing::hook_early_exit_reader);
}

TEST(ExitTimeValues, ReadByExitHandlersAsDuringMain) {
  kvn::testing::expect_same_value_at_exit("http_exit_time_value", rows);
}

}  // namespace
