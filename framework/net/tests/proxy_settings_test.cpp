/*
 * Checks where a handler gets its proxy and settings from, and that the shared client is a single
 * object. The global proxy and the settings slot belong to the whole process, so the tests either
 * run in a process of their own or put the slot back at the end. Within a test the order of calls
 * matters: the fallbacks must be seen before anything is stored over them.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "framework/core/dump_request.h"
#include "framework/core/exceptions.h"
#include "framework/net/http_client.h"
#include "framework/net/proxy_settings.h"
#include "framework/net/winhttp_message_handler.h"
#include "framework/net/winhttp_sync_message_handler.h"
#include "testing/child_process.h"

namespace {

std::atomic<int> proxy_dump_requests{0};

// Sees exceptions as a vectored handler, before the frame-based handlers do. It counts only the
// one exact code and lets the search continue, so the code that raised the exception behaves as it
// would without the observer.
LONG count_dump_requests(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == (kvn::exceptions::dump_request_code | 0x100 | 1))
    ++proxy_dump_requests;
  return EXCEPTION_CONTINUE_SEARCH;
}

using kvn::net::GlobalProxy;
using kvn::net::HttpSettings;
using kvn::net::ProxySettings;

TEST(ProxySettingsTest, DefaultsMeanADirectConnection) {
  const ProxySettings p;
  EXPECT_EQ(p.Authorization, 0);
  EXPECT_EQ(p.ProxyType, 0);
  EXPECT_EQ(p.Port, 8080);
  EXPECT_TRUE(p.ProxyName.empty() && p.UserName.empty() && p.UserPass.empty() && p.ConfigUrl.empty());
  EXPECT_TRUE(p.Fallback);
  EXPECT_FALSE(p.AutomaticEnabled);
}

TEST(GlobalProxyTest, SetReplacesAndEarlierHoldersKeepTheirValue) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  EXPECT_EQ(GlobalProxy::Get(), nullptr) << "nothing stored before the first Set";
  auto first = std::make_shared<ProxySettings>();
  first->ProxyName = L"first";
  GlobalProxy::Set(first);
  // Get returns an owning copy, so the second Set below releases only the stored reference and
  // `held` keeps the first object alive.
  std::shared_ptr<const ProxySettings> held = GlobalProxy::Get();
  EXPECT_EQ(held, first);

  auto second = std::make_shared<ProxySettings>();
  second->ProxyName = L"second";
  GlobalProxy::Set(second);
  EXPECT_EQ(GlobalProxy::Get()->ProxyName, L"second");
  EXPECT_EQ(held->ProxyName, L"first");

  try {
    // The null check comes before the storage is touched, which is why the second proxy is still
    // there afterwards.
    GlobalProxy::Set(nullptr);
    FAIL() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Global proxy cannot be null.");
  }
  EXPECT_EQ(GlobalProxy::Get()->ProxyName, L"second") << "a rejected Set keeps the previous value";
}

TEST(GlobalProxyTest, HandlerUsesItsOwnThenTheGlobalThenTheDefaultProxy) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  kvn::net::WinHttpSyncMessageHandler handler;
  // Registered before the first GetProxy, since the single dump request of the process is raised
  // there and would otherwise go uncounted.
  PVOID observer = AddVectoredExceptionHandler(1, &count_dump_requests);
  ASSERT_NE(observer, nullptr);
  EXPECT_EQ(handler.GetProxy(), kvn::net::DefaultProxySettings()) << "no global proxy: the default";
  // The repeated call must return the same default object without raising a second dump request.
  EXPECT_EQ(handler.GetProxy(), kvn::net::DefaultProxySettings());
  RemoveVectoredExceptionHandler(observer);
  EXPECT_EQ(proxy_dump_requests.load(), 1) << "one dump request per process";
  auto global = std::make_shared<ProxySettings>();
  GlobalProxy::Set(global);
  // The handler existed before the global proxy was set, so GetProxy has to look it up at the time
  // of the call.
  EXPECT_EQ(handler.GetProxy(), global);
  auto own = std::make_shared<ProxySettings>();
  handler.Proxy.store(own);
  EXPECT_EQ(handler.GetProxy(), own);
}

TEST(HttpSettingsTest, NewHandlersCarryTheDefaultsOrTheProcessSlot) {
  // Constructed while the slot is empty, so it carries the defaults and can later show that
  // filling the slot does not change it.
  kvn::net::WinHttpSyncMessageHandler handler;
  auto s = handler.Settings.load();
  EXPECT_EQ(s->HttpVersion, 0x101);
  EXPECT_EQ(s->TimeoutMs, 3600000);
  EXPECT_EQ(s->UserAgent, L"Korvane Antivirus");
  EXPECT_TRUE(s->FollowRedirects && s->VerifyPeer && s->VerifyHost);
  EXPECT_FALSE(s->RequireSecureProtocols);

  auto shared = std::make_shared<HttpSettings>();
  shared->UserAgent = L"other";
  kvn::net::GlobalHttpSettingsSlot().store(shared);
  kvn::net::WinHttpSyncMessageHandler later;
  EXPECT_EQ(later.Settings.load()->UserAgent, L"other");
  EXPECT_EQ(handler.Settings.load()->UserAgent, L"Korvane Antivirus") << "existing handlers keep their copy";
  // This test shares its process with others; emptying the slot gives handlers constructed later
  // the defaults again.
  kvn::net::GlobalHttpSettingsSlot().store(nullptr);
}

TEST(HttpClientTest, InstanceIsOneClientWithAnAsynchronousHandler) {
  auto& a = kvn::net::HttpClient::Instance();
  auto& b = kvn::net::HttpClient::Instance();
  EXPECT_EQ(&a, &b);
  // The cast checks the handler's dynamic type; the temporary shared_ptr keeps the object alive
  // until the statement ends.
  EXPECT_NE(dynamic_cast<kvn::net::WinHttpMessageHandler*>(a.handler.load().get()), nullptr);
  EXPECT_NE(a.tasks, nullptr);
}

}  // namespace
