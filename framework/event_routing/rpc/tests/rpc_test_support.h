// Helpers of the RPC layer's tests: names of their own per test and process,
// endpoints made through the module, and peers in child processes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/event_routing/rpc/endpoint_descr.h"
#include "framework/event_routing/rpc/rpc_module.h"
#include "framework/log/ilogger.h"
#include "framework/serialization/data.h"
#include "platform/files/files.h"
#include "platform/rpc/rpc.h"
#include "testing/child_process.h"

namespace kvn::event_routing::rpc::testing {

// Endpoint names stay taken by the process once used, so every test uses new ones.
inline std::wstring UniqueName(const std::wstring& base) {
  static std::atomic<int> counter{0};
  return base + L"-" + std::to_wstring(::getpid()) + L"-" + std::to_wstring(++counter);
}

inline std::shared_ptr<IRpcEndpoint> CreateTestEndpoint(const endpoint_descr& descr) {
  return AcquireRpcModule()->CreateEndpoint(descr, NoRpcEndpointFlags, 0, 0, [](DWORD) { return true; }, {});
}

// Data that has no binary form.
class LocalOnlyData final : public kvn::serialization::IData {
 public:
  std::string GetTypeName() const override { return "local only"; }
  bool IsSerializable() const override { return false; }
  void GetSerializedData(const std::uint8_t*&, std::size_t&) const override {
    throw kvn::exceptions::error("not serializable");
  }
  void SetSerializedData(const std::uint8_t*, std::size_t) override {}
};
class LocalOnlyHolder final : public kvn::serialization::IDataHolder {
 public:
  kvn::serialization::IData* GetData() const override { return &data_; }

 private:
  mutable LocalOnlyData data_;
};

// Makes the logger keep its recent records (writing them to the tests' log file as
// well); the number it holds already, which a test passes over, is returned.
inline std::size_t KeepLogRecords(kvn::log::ILogger& logger) {
  CreateDirectoryW(L"C:\\kvn_rpc_tests", nullptr);
  logger.AddLogFile(L"C:\\kvn_rpc_tests\\tests.log", 4000000, 0);
  logger.SetRecordListOutput(0, 100000);
  return logger.GetRecentRecords().size();
}

// What `action` threw (its what()), or "no exception".
inline std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// A client binding for the endpoint (freed with the holder).
struct Binding {
  explicit Binding(const std::wstring& stringBinding) {
    RpcBindingFromStringBindingW(const_cast<wchar_t*>(stringBinding.c_str()), &handle);
  }
  ~Binding() {
    if (handle != nullptr) RpcBindingFree(&handle);
  }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
  RPC_BINDING_HANDLE handle = nullptr;
};

// The next line of the child that starts with `prefix` (others are passed over);
// empty when none came within `limit`.
inline std::string LineStartingWith(kvn::testing::child_process& child, const std::string& prefix,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto line = child.read_line(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!line) break;
    if (line->rfind(prefix, 0) == 0) return *line;
  }
  return {};
}

// Where a child's announcement stands: its very first line, or the first of its
// lines that starts with the announcement (a child that may say other things first).
enum class Announcement { first_line, among_others };

// Starts the child `name` with `args` into `child` and waits up to `limit` for its
// announcement, which must be exactly `expected`; the failure names what came instead.
// The child is kept in `child` either way (and killed with it).
inline ::testing::AssertionResult StartAnnouncedChild(std::optional<kvn::testing::child_process>& child,
                                                      const std::string& name, const std::vector<std::string>& args,
                                                      const std::string& expected, std::chrono::milliseconds limit,
                                                      Announcement where) {
  child.emplace(kvn::testing::child_process::start(name, args));
  const std::string line = where == Announcement::first_line ? child->read_line(limit).value_or("none")
                                                              : LineStartingWith(*child, expected, limit);
  if (line == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "child " << name << " announced \"" << line << "\", not \"" << expected
                                       << "\"";
}

// Child side: listens on the endpoint `name` with the runtime alone, serving only
// `server`, and announces "ready <status of the listen>".
inline void ServeInterfaceAndAnnounce(const std::wstring& name, RPC_SERVER_INTERFACE& server) {
  RPC_STATUS status =
      RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), 10, const_cast<wchar_t*>(name.c_str()), nullptr);
  if (status == RPC_S_OK)
    status = RpcServerRegisterIf2(&server, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr);
  kvn::testing::child_say("ready " + std::to_string(status));
}

}  // namespace kvn::event_routing::rpc::testing
