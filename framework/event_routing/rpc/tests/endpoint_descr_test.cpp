// Endpoint names, string bindings and endpoint ids.
#include <gtest/gtest.h>

#include "framework/event_routing/rpc/endpoint_descr.h"
#include "platform/base/errors.h"

namespace kvn::event_routing::rpc {
namespace {

// Builds the full strings of an endpoint from its name, kind, object UUID and session number, then
// parses them back and checks that the same endpoint comes out. An endpoint id takes one of two
// forms, the bare full name or a prefixed string binding, and the parser has to tell them apart.
// Failing input comes back as empty fields plus a last error, not as an exception.
const GUID kObject = {0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};

TEST(EndpointDescr, PerSessionNameWithoutObject) {
  const endpoint_descr descr{L"svc", PerSession, GUID{}};
  const full_endpoint_descr full = MakeFullEndpointDescr(descr, 3);
  EXPECT_EQ(full.fullName, L"svc:3");
  EXPECT_EQ(full.endpointId, L"svc:3");
  EXPECT_EQ(full.stringBinding, full.connectionString);
  EXPECT_EQ(full.nullObjectStringBinding, full.stringBinding);
  const endpoint_descr back = ParseStringBinding(full.stringBinding);
  EXPECT_EQ(back.name, L"svc:3");
  // The session is folded into the name, so a parsed endpoint is Plain; were it PerSession, naming
  // it again would append a second session number.
  EXPECT_EQ(back.kind, Plain);
  EXPECT_TRUE(IsNilUuid(back.objectUuid));
  EXPECT_EQ(GetFullEndpointName({L"svc", Plain, GUID{}}, 7), L"svc");
  EXPECT_EQ(GetFullEndpointName({L"svc", PerSession, GUID{}}, 0), L"svc:0");
}

TEST(EndpointDescr, ObjectUuidGivesBindingId) {
  const endpoint_descr descr{L"svc", PerSession, kObject};
  const full_endpoint_descr full = MakeFullEndpointDescr(descr, 3);
  // The object UUID would be lost in a bare name, so the id carries the whole binding.
  EXPECT_EQ(full.endpointId, L"binding_str=" + full.stringBinding);
  EXPECT_NE(full.stringBinding.find(L"12345678-9abc-def0-0123-456789abcdef"), std::wstring::npos);
  EXPECT_NE(full.nullObjectStringBinding, full.stringBinding);
  const endpoint_descr back = ParseEndpointId(full.endpointId);
  EXPECT_EQ(back.name, L"svc:3");
  EXPECT_EQ(back.kind, Plain);
  EXPECT_TRUE(back.objectUuid == kObject);
  // Read back and named again for any session, it is the same endpoint.
  EXPECT_EQ(MakeFullEndpointDescr(back, 9).stringBinding, full.stringBinding);
}

TEST(EndpointDescr, EndpointIdsThatAreNotBindingsArePlainNames) {
  const full_endpoint_descr full = MakeFullEndpointDescr({L"svc", Plain, kObject}, 0);
  const std::wstring rest = full.stringBinding;
  // The near misses lack the "=", start with a capital letter, or have a space where the "="
  // belongs.
  for (const std::wstring& id : {std::wstring(L"binding_str"), L"Binding_str=" + rest, L"binding_str " + rest}) {
    const endpoint_descr d = ParseEndpointId(id);
    EXPECT_EQ(d.name, id);
    EXPECT_EQ(d.kind, Plain);
    EXPECT_TRUE(IsNilUuid(d.objectUuid));
  }
}

TEST(EndpointDescr, FailuresGiveEmptyResultsAndTheLastError) {
  // An unknown kind gives no name, and the id built on that name is empty as well.
  EXPECT_EQ(GetFullEndpointName({L"svc", 2, GUID{}}, 3), L"");
  EXPECT_EQ(GetEndpointId({L"svc", 2, GUID{}}, 3), L"");
  // A malformed object UUID text in a binding.
  SetLastError(0);
  const endpoint_descr bad = ParseStringBinding(L"12345678-zzzz-def0-0123-456789abcdef@ncalrpc:[svc]");
  EXPECT_EQ(bad.name, L"");
  EXPECT_TRUE(IsNilUuid(bad.objectUuid));
  EXPECT_NE(GetLastError(), 0u);
  // Not a binding at all.
  SetLastError(0);
  EXPECT_EQ(ParseEndpointId(L"binding_str=nonsense").name, L"");
  EXPECT_NE(GetLastError(), 0u);
  // A binding without an endpoint.
  EXPECT_EQ(ParseStringBinding(L"ncalrpc:").name, L"");
}

}  // namespace
}  // namespace kvn::event_routing::rpc
