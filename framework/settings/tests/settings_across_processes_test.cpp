// The settings module across two processes, wired as the product's processes are:
// the service (a child here) and a client (this process) each run a main RPC
// endpoint; the client's endpoint resends its "app.settings.*" requests and events
// to the service, and asks the service for its "app.settings.*" events.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "framework/core/text_conversion.h"
#include "framework/event_routing/rpc/rpc_module.h"
#include "framework/settings/tests/module_test_support.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"

namespace kvn::settings {
namespace {

namespace er = kvn::event_routing;
using namespace std::chrono_literals;

constexpr Mode kService = Mode::LocalStores | Mode::Server | Mode::ProductIntegration;
constexpr const wchar_t* kOnlyInService = L"diziv://settings/Common/OnlyInService";
constexpr const wchar_t* kServiceText = L"diziv://settings/Common/ServiceText";
constexpr const wchar_t* kWatched = L"diziv://settings/Common/Watched";

er::rpc::SessionSelector SessionZero() {
  return [](er::rpc::notification_type, const std::string&, const er::RoutingParameters&) {
    return std::vector<DWORD>{0};
  };
}

// The service (argv: store root, endpoint name): its own stores, the service mode and
// a main endpoint; "write <text>" changes the watched property.
KVN_TEST_CHILD(settings_service) {
  const std::wstring root = kvn::to_wide(argv[1]);
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW((root + L"ini").c_str(), nullptr);
  CreateDirectoryW((root + L"def").c_str(), nullptr);
  kvn::settings::testing::publish_store_folders(root + L"ini", root + L"def");
  auto module = std::make_shared<SettingsModule>();
  module->SetIntegrationMode(kService);
  if (module->WriteProperty(kOnlyInService, std::int32_t{42}) != 0 ||
      module->WriteProperty(kServiceText, L"from the service") != 0) {
    kvn::testing::child_say("write failed");
    return 1;
  }
  auto rpc = er::rpc::AcquireRpcModule();
  rpc->Initialize({kvn::to_wide(argv[2]), er::rpc::Plain, GUID{}}, er::rpc::NoRpcEndpointFlags, 0,
                  [](DWORD) { return true; }, {});
  rpc->GetRpcEndpoint()->BroadcastEndPointInitializedEvent();
  kvn::testing::child_say("ready");
  while (auto line = kvn::testing::child_hear()) {
    if (line->rfind("write ", 0) == 0)
      kvn::testing::child_say("wrote " +
                              std::to_string(module->WriteProperty(kWatched, kvn::to_wide(line->substr(6)).c_str())));
    if (*line == "quit") break;
  }
  rpc->Close(kvn::threading::universal_timeout(1000000));
  return 0;
}

class SettingsAcrossProcesses : public kvn::settings::testing::ModuleTest {};

TEST_F(SettingsAcrossProcesses, ClientReadsFromTheServiceAndHearsItsChanges) {
  KVN_TEST_IN_OWN_PROCESS();  // one main endpoint per process
  const std::wstring serviceName = L"settings-service-" + std::to_wstring(::getpid());
  auto service =
      kvn::testing::child_process::start("settings_service", {kvn::to_narrow(root + L"service\\"),
                                                             kvn::to_narrow(serviceName)});
  ASSERT_EQ(service.read_line(30s).value_or("none"), "ready");

  auto rpc = er::rpc::AcquireRpcModule();
  rpc->Initialize({L"settings-client-" + std::to_wstring(::getpid()), er::rpc::Plain, GUID{}},
                  er::rpc::NoRpcEndpointFlags, 0, [](DWORD) { return true; }, {});
  auto endpoint = rpc->GetRpcEndpoint();
  ASSERT_NE(endpoint, nullptr);
  const er::rpc::endpoint_descr serviceDescr{serviceName, er::rpc::Plain, GUID{}};
  endpoint->ResendRequestsTo("app.settings.*", serviceDescr, SessionZero());
  endpoint->ResendEventsTo("app.settings.*", serviceDescr, SessionZero());
  endpoint->AskToResendEventsToMe("app.settings.*", serviceDescr, 0);

  // A typed read of a property only the service's store holds is answered there.
  std::int32_t number = -1;
  EXPECT_EQ(module->GetPropertyOrDefault(PropertyPath(kOnlyInService), number), 0);
  EXPECT_EQ(number, 42);
  std::wstring text;
  EXPECT_EQ(module->GetPropertyOrDefault(PropertyPath(kServiceText), text), 0);
  EXPECT_EQ(text, L"from the service");

  // A change written in the service reaches this process's listener: the
  // registration is announced to the service, which then broadcasts the change.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::wstring> seen;
  auto cookie = module->RegisterPropertyChanged2(
      PropertyPath(kWatched), [&](const PropertyPath& path, const kvn::settings_lite::Value& value) {
        std::lock_guard<std::mutex> hold(mutex);
        seen = path.Text() + L"=" + value.ToWString();
        changed.notify_all();
      });
  // The announcement is an asynchronous event: the service is written to until the
  // change arrives (each write is a change), with a bound.
  std::unique_lock<std::mutex> hold(mutex);
  bool arrived = false;
  for (int i = 0; i < 40 && !arrived; ++i) {
    hold.unlock();
    service.write_line("write value " + std::to_string(i));
    EXPECT_EQ(service.read_line(30s).value_or("none"), "wrote 0");
    hold.lock();
    arrived = changed.wait_for(hold, 500ms, [&] { return seen.has_value(); });
  }
  ASSERT_TRUE(arrived);
  EXPECT_EQ(seen->rfind(std::wstring(kWatched) + L"=value ", 0), 0u) << kvn::to_narrow(*seen);
  hold.unlock();
  cookie.reset();
  service.write_line("quit");
  EXPECT_EQ(service.wait_for(30s).value_or(-1), 0);
  rpc->Close(kvn::threading::universal_timeout(1000000));
}

}  // namespace
}  // namespace kvn::settings
