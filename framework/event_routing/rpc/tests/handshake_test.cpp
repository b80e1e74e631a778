// The handshake's cookies: only a confirmation that a waiting handshake expects, from
// the process its connection leads to, counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "framework/event_routing/rpc/connection_context.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"

namespace kvn::event_routing::rpc {
namespace {

using testing::UniqueName;

TEST(HandshakeCookies, ConfirmationsAheadOfTheHandshakeDoNotCount) {
  std::atomic<DWORD> asked{0};
  auto module = AcquireRpcModule();
  auto client = std::dynamic_pointer_cast<impl::RpcEndpoint>(
      module->CreateEndpoint({UniqueName(L"cookie-client"), Plain, GUID{}}, NoRpcEndpointFlags, 0, 0,
                             [&](DWORD pid) {
                               asked.store(pid);
                               return true;
                             },
                             {}));
  auto server = std::dynamic_pointer_cast<impl::RpcEndpoint>(
      testing::CreateTestEndpoint({UniqueName(L"cookie-server"), Plain, GUID{}}));
  // Another process confirms the coming cookies first (any local process could call).
  for (ULONG cookie = 1; cookie <= 3; ++cookie) client->ConfirmSecureContextImpl(cookie, 1);
  auto wrapper = client->GetSecureContext(server->GetFullEndpointDescr());
  ASSERT_NE(wrapper, nullptr);
  // The trust callback was asked about the real peer (this process), never about 1.
  EXPECT_EQ(asked.load(), static_cast<DWORD>(::getpid()));
  // A late second confirmation of a finished handshake's cookie changes nothing and
  // leaves no entry behind: the next handshake is confirmed by its own peer again.
  client->ConfirmSecureContextImpl(1, 1);
  client->DropSecureContext(server->GetFullEndpointDescr());
  wrapper.reset();
  asked.store(0);
  ASSERT_NE(client->GetSecureContext(server->GetFullEndpointDescr()), nullptr);
  EXPECT_EQ(asked.load(), static_cast<DWORD>(::getpid()));
}

}  // namespace
}  // namespace kvn::event_routing::rpc
