// The resolver's table of pending lookups and its test servers are namespace-scope
// objects still used by lookups made at exit, from an exit handler that the C
// runtime runs after it has destroyed them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "platform/net/addrinfo.h"
#include "platform/net/winsock.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"
#include "testing/exit_time_values.h"

namespace {

using kvn::testing::exit_time_row;

kvn::testing::early_exit_handler early_exit_hook __attribute__((init_priority(101)));

std::string code_and_address(int code, PADDRINFOEXW result) {
  std::string text = std::to_string(code);
  if (result != nullptr && result->ai_family == AF_INET) {
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr, address, sizeof address);
    text += std::string(" ") + address;
  }
  FreeAddrInfoExW(result);
  return text;
}

// An asynchronous lookup: entered into the table of pending lookups and taken out
// of it by the lookup's thread.
std::string asynchronous_lookup() {
  ADDRINFOEXW hints{};
  hints.ai_family = AF_INET;
  PADDRINFOEXW result = nullptr;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE cancel = nullptr;
  int code = GetAddrInfoExW(L"127.0.0.2", nullptr, NS_ALL, nullptr, &hints, &result, nullptr, &overlapped, nullptr,
                            &cancel);
  if (code == WSA_IO_PENDING) {
    code = WaitForSingleObject(overlapped.hEvent, 60000) == WAIT_OBJECT_0 ? GetAddrInfoExOverlappedResult(&overlapped)
                                                                          : -1;
  }
  CloseHandle(overlapped.hEvent);
  return code_and_address(code, result);
}

// Sets the servers that lookups ask (a write) and makes a lookup, which reads them.
std::string lookup_with_test_servers() {
  kvn::platform::set_resolver_servers_for_testing("127.0.0.1:9,127.0.0.1:10");
  ADDRINFOEXW hints{};
  hints.ai_family = AF_INET;
  PADDRINFOEXW result = nullptr;
  const int code =
      GetAddrInfoExW(L"127.0.0.3", nullptr, NS_ALL, nullptr, &hints, &result, nullptr, nullptr, nullptr, nullptr);
  return code_and_address(code, result);
}

const exit_time_row rows[] = {
    {"pending_lookups", &asynchronous_lookup},
    {"test_servers", &lookup_with_test_servers},
};

KVN_TEST_CHILD(net_exit_time_value) {
  return kvn::testing::exit_time_child(rows, argc, argv, &kvn::testing::hook_early_exit_reader);
}

TEST(ExitTimeValues, ReadByExitHandlersAsDuringMain) {
  kvn::testing::expect_same_value_at_exit("net_exit_time_value", rows);
}

}  // namespace
