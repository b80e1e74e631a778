// Change notification of the settings module: listeners, watch lists, the
// events between the settings service and its clients.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/event_routing/module.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/event_routing/rpc/rpc_module.h"
#include "framework/event_routing/rpc/receive.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/type_name.h"
#include "framework/serialization/type_registration.h"
#include "framework/settings/src/property/change_events.h"
#include "framework/settings/tests/module_test_support.h"
#include "testing/child_process.h"

namespace kvn::settings {
namespace {

namespace er = kvn::event_routing;
using kvn::settings::testing::error_of;
using namespace std::chrono_literals;

constexpr Mode kService = Mode::LocalStores | Mode::Server | Mode::ProductIntegration;

// Lines appended by listeners on task threads, waited for with a bound.
class Journal {
 public:
  void Add(std::wstring line) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return lines_.size() >= count; });
  }
  std::vector<std::wstring> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::wstring> lines_;
};

std::string Hex(const std::uint8_t* data, std::size_t size) {
  std::string out = "-";
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::vector<std::uint8_t> Unhex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 1; i + 2 <= text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The other process of the product: an endpoint that reports every "app.settings.*"
// event sent to it directly (argv: its name) as "sent <id> <path> <type> <bytes>",
// the id being the sender's monitoring message id (the order of sending).
KVN_TEST_CHILD(settings_event_recorder) {
  auto endpoint = er::rpc::AcquireRpcModule()->CreateEndpoint({kvn::to_wide(argv[1]), er::rpc::Plain, GUID{}},
                                                              er::rpc::NoRpcEndpointFlags, 0, 0,
                                                              [](DWORD) { return true; }, {});
  endpoint->AddAcceptedEventMask("app.settings.*");
  auto cookie = er::RegisterEventHandler(
      er::GetEventRouting(""), nullptr, "app.settings.*", nullptr,
      [](const std::string& path, const er::DataHolderPtr& data, const er::RoutingParameters& params) {
        if (params.count("direct_rpc_call") == 0) return;  // copies forwarded by resending
        auto id = params.find("monitoring_message_id");
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        std::string type = "-";
        if (const auto* unknown = kvn::serialization::DataValuePtr<kvn::serialization::unknown_data>(data)) {
          // A type this process doesn't know arrives with its own name and bytes.
          type = unknown->type_name;
          bytes = unknown->data.data();
          size = unknown->data.size();
        } else if (data && data->GetData()) {
          type = data->GetData()->GetTypeName();
          data->GetData()->GetSerializedData(bytes, size);
        }
        std::string typeHex = Hex(reinterpret_cast<const std::uint8_t*>(type.data()), type.size());
        kvn::testing::child_say("sent " + std::to_string(id == params.end() ? 0 : id->second.numValue) + " " +
                                path + " " + typeHex + " " + Hex(bytes, size));
      },
      "recorder");
  kvn::testing::child_say("ready");
  while (auto line = kvn::testing::child_hear())
    if (*line == "quit") break;
  return 0;
}

// The process's real main endpoint, whose events go to a recording endpoint in
// another process: what the settings module sends to the other processes.
class RemoteRecorder {
 public:
  struct Sent {
    std::int64_t id = 0;
    std::string path;
    std::shared_ptr<const kvn::serialization::IDataHolder> data;
  };
  explicit RemoteRecorder(const std::wstring& name)
      : child_(kvn::testing::child_process::start("settings_event_recorder", {kvn::to_narrow(name)})) {
    ready_ = child_.read_line(30s).value_or("none") == "ready";
  }
  bool ready() const { return ready_; }
  // Waits (with a bound) until `count` events arrived.
  bool WaitFor(std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (sent_.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadOne(left)) return false;
    }
    return true;
  }
  // What arrived, in the order sent (events travel as concurrent calls).
  std::vector<Sent> Sent_() {
    while (ReadOne(300ms)) {
    }
    std::vector<Sent> ordered = sent_;
    std::stable_sort(ordered.begin(), ordered.end(), [](const Sent& a, const Sent& b) { return a.id < b.id; });
    return ordered;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const Sent& s : Sent_()) paths.push_back(s.path);
    return paths;
  }

 private:
  bool ReadOne(std::chrono::milliseconds limit) {
    auto line = child_.read_line(limit);
    if (!line || line->rfind("sent ", 0) != 0) return false;
    std::istringstream in(line->substr(5));
    Sent sent;
    std::string typeHex, bytesHex;
    in >> sent.id >> sent.path >> typeHex >> bytesHex;
    const std::vector<std::uint8_t> typeBytes = Unhex(typeHex);
    const std::string type(typeBytes.begin(), typeBytes.end());
    const std::vector<std::uint8_t> bytes = Unhex(bytesHex);
    std::shared_ptr<kvn::serialization::IDataHolder> data;
    er::rpc::DataFromBlob(type.c_str(), bytes.data(), static_cast<ULONG>(bytes.size()), true, data);
    sent.data = data;
    sent_.push_back(sent);
    return true;
  }

  kvn::testing::child_process child_;
  bool ready_ = false;
  std::vector<Sent> sent_;
};

class ChangeNotificationTest : public kvn::settings::testing::ModuleTest {
 protected:
  // Creates the process's main endpoint (once per process: the test runs in its
  // own) and sends its events to a recorder in another process.
  std::shared_ptr<RemoteRecorder> InstallEndpoint() {
    const std::wstring recorderName = L"settings-recorder-" + std::to_wstring(::getpid());
    auto recorder = std::make_shared<RemoteRecorder>(recorderName);
    EXPECT_TRUE(recorder->ready());
    auto rpc = er::rpc::AcquireRpcModule();
    rpc->Initialize({L"settings-main-" + std::to_wstring(::getpid()), er::rpc::Plain, GUID{}},
                    er::rpc::NoRpcEndpointFlags, 0, [](DWORD) { return true; }, {});
    rpc->GetRpcEndpoint()->ResendEventsTo(
        "app.settings.*", {recorderName, er::rpc::Plain, GUID{}},
        [](er::rpc::notification_type, const std::string&, const er::RoutingParameters&) {
          return std::vector<DWORD>{0};
        });
    return recorder;
  }
  std::vector<std::wstring> Watched(WatchList& list) {
    const kvn::threading::srw_shared_lock hold(list.lock);
    std::vector<std::wstring> texts;
    for (const PropertyPath& path : list.paths) texts.push_back(path.Text());
    return texts;
  }
  // Delivers an event of this process's router and waits for its handlers.
  static void Deliver(const std::string& path, const std::shared_ptr<kvn::serialization::IDataHolder>& data) {
    er::RoutingParameters params;
    er::SetRoutingParameter(params, er::routing_parameter_names::synchronous, std::int64_t{0xFFFFFFFF});
    er::GetEventRouting("")->BroadcastEvent(path, data, params, nullptr);
  }
  template <typename T>
  static std::shared_ptr<kvn::serialization::IDataHolder> Data(const T& value) {
    kvn::serialization::RegisterTypeForProcess<T, 1>();
    std::shared_ptr<kvn::serialization::IDataHolder> holder;
    *kvn::serialization::MakeDataValue<T>(holder) = value;
    return holder;
  }
};

TEST_F(ChangeNotificationTest, OnlyStoresWithChangeReportsCanBeWatched) {
  struct Case {
    const wchar_t* path;
    int code;
  };
  const Case cases[] = {
      {L"registry://LocalMachine/Software/Key", 87}, {L"unknown://settings/Common/X", 87},
      {L"rador://config/Common/X", 0},               {L"diziv://settings/Common/X", 0},
      {L"mem://store/S/K", 0},
  };
  for (const Case& c : cases) {
    auto [code, text] = error_of([&] { module->RegisterPropertyChanged(PropertyPath(c.path), [](std::wstring) {}); });
    EXPECT_EQ(code, c.code) << kvn::to_narrow(c.path);
    if (c.code == 87) { EXPECT_EQ(text, "Cannot watch changes in requested store"); }
    std::tie(code, text) = error_of([&] {
      module->RegisterPropertyChanged2(PropertyPath(c.path), [](const PropertyPath&, const kvn::settings_lite::Value&) {});
    });
    EXPECT_EQ(code, c.code) << kvn::to_narrow(c.path);
  }
}

// A path that is not valid is refused as soon as it is registered: kept in a
// watch list it would make every later registration of this module fail.
TEST_F(ChangeNotificationTest, InvalidPathIsRefusedAndLaterRegistrationsWork) {
  const wchar_t* invalid[] = {L"diziv:///Common/X", L"mem:///S/K"};
  for (const wchar_t* text : invalid) {
    ASSERT_FALSE(PropertyPath(text).IsValid()) << kvn::to_narrow(text);
    auto [code, message] = error_of([&] { module->RegisterPropertyChanged(PropertyPath(text), [](std::wstring) {}); });
    EXPECT_EQ(code, 4317) << kvn::to_narrow(text);
    EXPECT_EQ(message, "Path is not valid");
    std::tie(code, message) = error_of([&] {
      module->RegisterPropertyChanged2(PropertyPath(text), [](const PropertyPath&, const kvn::settings_lite::Value&) {});
    });
    EXPECT_EQ(code, 4317) << kvn::to_narrow(text);
  }
  EXPECT_TRUE(Watched(module->watchedPaths).empty());
  EXPECT_TRUE(Watched(module->watchedValuePaths).empty());
  auto [code, message] = error_of([&] {
    auto a = module->RegisterPropertyChanged(PropertyPath(L"diziv://settings/Common/X"), [](std::wstring) {});
    auto b = module->RegisterPropertyChanged2(PropertyPath(L"diziv://settings/Common/X"),
                                              [](const PropertyPath&, const kvn::settings_lite::Value&) {});
  });
  EXPECT_EQ(code, 0) << message;
}

// A watch list keeps only the broadest filters.
TEST_F(ChangeNotificationTest, WatchListKeepsTheBroadestFilters) {
  auto watch = [&](const wchar_t* path) {
    return module->RegisterPropertyChanged(PropertyPath(path), [](std::wstring) {});
  };
  auto a = watch(L"diziv://settings/CrashGuard/DumpFirstChance");
  auto b = watch(L"diziv://settings/Common/X");
  EXPECT_EQ(Watched(module->watchedPaths).size(), 2u);
  auto c = watch(L"diziv://settings/crashguard");
  auto d = watch(L"diziv://settings/CrashGuard/FullDumpFraction");
  auto e = watch(L"diziv://settings/Common/x");
  EXPECT_EQ(Watched(module->watchedPaths),
            (std::vector<std::wstring>{L"diziv://settings/Common/X", L"diziv://settings/crashguard"}));
  EXPECT_TRUE(Watched(module->watchedValuePaths).empty());
  EXPECT_EQ(module->GetWatchKind(PropertyPath(L"diziv://settings/CrashGuard/Other")), WatchPath);
  EXPECT_EQ(module->GetWatchKind(PropertyPath(L"rador://settings/CrashGuard/Other")), WatchNone);
}

// A change of a path watched with values calls the value listeners first, then
// the path listeners; a section filter takes every key of the section, in any
// letter case, and nothing else.
TEST_F(ChangeNotificationTest, ValueListenersBeforePathListenersWithFilters) {
  module->SetIntegrationMode(kService);
  Journal journal;
  auto byPath = module->RegisterPropertyChanged(PropertyPath(L"diziv://settings/Common"),
                                                [&](std::wstring text) { journal.Add(L"path " + text); });
  auto byValue = module->RegisterPropertyChanged2(
      PropertyPath(L"diziv://settings/Common/X"),
      [&](const PropertyPath& path, const kvn::settings_lite::Value& value) {
        journal.Add(L"value " + path.Text() + L"=" + value.ToWString());
      });

  Store(L"diziv://settings/Common/X", kvn::settings_lite::Value(L"1"));
  ASSERT_TRUE(journal.WaitFor(2));
  EXPECT_EQ(journal.Lines(), (std::vector<std::wstring>{L"value diziv://settings/Common/X=1",
                                                        L"path diziv://settings/Common/X"}));

  Store(L"diziv://settings/Other/X", kvn::settings_lite::Value(L"2"));
  Store(L"diziv://settings/common/Y", kvn::settings_lite::Value(L"3"));
  ASSERT_TRUE(journal.WaitFor(3));
  std::this_thread::sleep_for(200ms);
  const std::vector<std::wstring> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], L"path diziv://settings/common/Y");
}

// Once its cookie is released a listener is not called again, but the path
// stays watched.
TEST_F(ChangeNotificationTest, ReleasedListenerIsNotCalled) {
  Journal journal;
  auto cookie = module->RegisterPropertyChanged(PropertyPath(L"diziv://settings/Common/X"),
                                                [&](std::wstring text) { journal.Add(text); });
  Store(L"diziv://settings/Common/X", kvn::settings_lite::Value(L"1"));
  ASSERT_TRUE(journal.WaitFor(1));
  cookie.reset();
  Store(L"diziv://settings/Common/X", kvn::settings_lite::Value(L"2"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(journal.Lines().size(), 1u);
  EXPECT_EQ(module->GetWatchKind(PropertyPath(L"diziv://settings/Common/X")), WatchPath);
}

// The service passes every watched change on to the other processes: the value
// event before the path event.
TEST_F(ChangeNotificationTest, ServiceBroadcastsWatchedChanges) {
  KVN_TEST_IN_OWN_PROCESS();  // one main endpoint per process
  auto endpoint = InstallEndpoint();
  module->SetIntegrationMode(kService);
  auto cookie = module->RegisterPropertyChanged2(PropertyPath(L"diziv://settings/Common/X"),
                                                 [](const PropertyPath&, const kvn::settings_lite::Value&) {});
  ASSERT_TRUE(endpoint->WaitFor(1));
  const std::size_t before = endpoint->Sent_().size();  // ServerReady
  Store(L"diziv://settings/Common/X", kvn::settings_lite::Value(L"abc"));
  ASSERT_TRUE(endpoint->WaitFor(before + 2));
  const auto sent = endpoint->Sent_();
  EXPECT_EQ(sent[before].path, kPropertyChangedValueEvent);
  EXPECT_EQ(sent[before + 1].path, kPropertyChangedEvent);
  const auto* payload = kvn::serialization::DataValuePtr<PropertyChangedValuePayload>(sent[before].data);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(std::get<0>(*payload), L"diziv://settings/Common/X");
  EXPECT_EQ(FromWireValue(std::get<1>(*payload)).ToWString(), L"abc");
  std::wstring buffer;
  const std::wstring* text = kvn::serialization::GetWStringValue(sent[before + 1].data, buffer);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, L"diziv://settings/Common/X");
}

// ServerReady goes out once per module, however often the service role is set.
TEST_F(ChangeNotificationTest, ServerReadyOnce) {
  KVN_TEST_IN_OWN_PROCESS();  // one main endpoint per process
  auto endpoint = InstallEndpoint();
  module->SetIntegrationMode(kService);
  module->SetIntegrationMode(kService);
  EXPECT_TRUE(module->BroadcastServerReady());
  ASSERT_TRUE(endpoint->WaitFor(1));
  EXPECT_EQ(endpoint->Paths(), (std::vector<std::string>{kServerReadyEvent}));
}

// Without an endpoint the service waits for it and sends ServerReady then.
TEST_F(ChangeNotificationTest, ServerReadyWhenTheEndpointComesUp) {
  KVN_TEST_IN_OWN_PROCESS();  // one main endpoint per process
  module->SetIntegrationMode(kService);
  EXPECT_FALSE(module->BroadcastServerReady());
  auto endpoint = InstallEndpoint();
  Deliver(kEndpointInitializedEvent, Data(std::string("endpoint")));
  ASSERT_TRUE(endpoint->WaitFor(1));
  EXPECT_EQ(endpoint->Paths(), (std::vector<std::string>{kServerReadyEvent}));
}

// A client announces each registration, and all its paths again when the
// service reports ServerReady (an empty list too).
TEST_F(ChangeNotificationTest, ClientAnnouncesItsPaths) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  ASSERT_EQ(ModeBits(module->GetIntegrationMode()), 10);
  auto endpoint = InstallEndpoint();
  auto cookie = module->RegisterPropertyChanged2(PropertyPath(L"diziv://settings/Common/X"),
                                                 [](const PropertyPath&, const kvn::settings_lite::Value&) {});
  ASSERT_TRUE(endpoint->WaitFor(1));
  ASSERT_EQ(endpoint->Paths(), (std::vector<std::string>{kAnnounceRegisteredNotifications2Event}));
  const auto* first = kvn::serialization::DataValuePtr<AnnouncePayload>(endpoint->Sent_()[0].data);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::get<0>(*first), (std::vector<std::wstring>{L"diziv://settings/Common/X"}));

  Deliver(kServerReadyEvent, Data(ServerReadyPayload{}));
  ASSERT_TRUE(endpoint->WaitFor(3));
  const auto sent = endpoint->Sent_();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].path, kAnnounceRegisteredNotificationsEvent);
  EXPECT_TRUE(std::get<0>(*kvn::serialization::DataValuePtr<AnnouncePayload>(sent[1].data)).empty());
  EXPECT_EQ(sent[2].path, kAnnounceRegisteredNotifications2Event);
  EXPECT_EQ(std::get<0>(*kvn::serialization::DataValuePtr<AnnouncePayload>(sent[2].data)),
            (std::vector<std::wstring>{L"diziv://settings/Common/X"}));
}

// Without an endpoint a client registers without announcing.
TEST_F(ChangeNotificationTest, ClientWithoutEndpointRegistersQuietly) {
  auto cookie = module->RegisterPropertyChanged(PropertyPath(L"diziv://settings/Common/X"), [](std::wstring) {});
  EXPECT_EQ(Watched(module->watchedPaths), (std::vector<std::wstring>{L"diziv://settings/Common/X"}));
}

// A client passes the service's change events to its listeners.
TEST_F(ChangeNotificationTest, ClientReceivesTheServicesChanges) {
  Journal journal;
  auto byPath = module->RegisterPropertyChanged(PropertyPath(L"diziv://settings/Common"),
                                                [&](std::wstring text) { journal.Add(L"path " + text); });
  auto byValue = module->RegisterPropertyChanged2(
      PropertyPath(L"diziv://settings/Common/X"),
      [&](const PropertyPath& path, const kvn::settings_lite::Value& value) {
        journal.Add(L"value " + path.Text() + L"=" + std::to_wstring(value.ToInt32()));
      });
  // g++ 12 (optimising) takes the destruction of the temporary variant for a read of its
  // vector alternatives' members, which the int it holds never has: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  Deliver(kPropertyChangedValueEvent,
          Data(PropertyChangedValuePayload{L"diziv://settings/Common/X", WireValue(std::int32_t{5})}));
#pragma GCC diagnostic pop
  Deliver(kPropertyChangedEvent, kvn::serialization::CreateWStringData(L"diziv://settings/Common/Y"));
  ASSERT_TRUE(journal.WaitFor(2));
  EXPECT_EQ(journal.Lines(), (std::vector<std::wstring>{L"value diziv://settings/Common/X=5",
                                                        L"path diziv://settings/Common/Y"}));
}

// The service keeps what clients announce, up to 1024 paths per list; paths
// that are not valid are not taken, so later additions still work.
TEST_F(ChangeNotificationTest, AnnouncedPathsAreCapped) {
  module->SetIntegrationMode(kService);
  std::vector<std::wstring> many;
  for (int i = 0; i < 1100; ++i) many.push_back(L"diziv://settings/S" + std::to_wstring(i) + L"/K");
  Deliver(kAnnounceRegisteredNotificationsEvent, Data(AnnouncePayload{many}));
  EXPECT_EQ(Watched(module->watchedPaths).size(), kMaxAnnouncedPaths);
  // Announced again (a client restarting): nothing grows.
  Deliver(kAnnounceRegisteredNotificationsEvent, Data(AnnouncePayload{many}));
  EXPECT_EQ(Watched(module->watchedPaths).size(), kMaxAnnouncedPaths);

  Deliver(kAnnounceRegisteredNotifications2Event,
          Data(AnnouncePayload{{L"diziv:///S/K", L"registry://LocalMachine/S/K", L"diziv://settings/A/B"}}));
  EXPECT_EQ(Watched(module->watchedValuePaths), (std::vector<std::wstring>{L"diziv://settings/A/B"}));
  auto cookie = module->RegisterPropertyChanged2(PropertyPath(L"diziv://settings/C/D"),
                                                 [](const PropertyPath&, const kvn::settings_lite::Value&) {});
  EXPECT_EQ(Watched(module->watchedValuePaths).size(), 2u);
}

// The payloads' type names and binary forms are what the other processes expect.
TEST(ChangeEventPayloadTest, TypeNamesAndBinaryForm) {
  const std::string wstring =
      "class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> >";
  const std::string list = "class std::vector<" + wstring + ",class std::allocator<" + wstring + " > >";
  EXPECT_EQ(kvn::serialization::GetTypeName<AnnouncePayload>(), "class std::tuple<" + list + " >");
  EXPECT_EQ(kvn::serialization::GetTypeName<ServerReadyPayload>(), "class std::tuple<>");
  EXPECT_EQ(kvn::serialization::GetTypeName<PropertyChangedValuePayload>(),
            "class std::tuple<" + wstring +
                ",class std::variant<struct std::monostate,bool,int,__int64,unsigned int,unsigned __int64,"
                "class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >," +
                wstring + "," + list +
                ",class std::vector<enum std::byte,class std::allocator<enum std::byte> > > >");

  kvn::serialization::RegisterTypeForProcess<PropertyChangedValuePayload, 1>();
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  *kvn::serialization::MakeDataValue<PropertyChangedValuePayload>(holder) =
      PropertyChangedValuePayload{L"a", ToWireValue(kvn::settings_lite::Value(std::vector<std::uint8_t>{7, 8}))};
  const std::vector<std::uint8_t> expected = {1, 0, 0, 0, 'a', 0, 9, 0, 0, 0, 2, 0, 0, 0, 7, 8};
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  holder->GetData()->GetSerializedData(data, size);
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + size), expected);
}

}  // namespace
}  // namespace kvn::settings
