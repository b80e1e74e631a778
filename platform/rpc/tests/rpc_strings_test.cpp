// String bindings, UUID texts, the server-pid extension, the dump service's stub shape
// (as rpc.h shows it), the server binding's text, and WTSQuerySessionInformationW.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/utf16.h"
#include "platform/pipes/wts.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_stub.h"
#include "testing/child_process.h"

using kvn::platform::rpc::client_call;
using kvn::platform::rpc::server_call;
using kvn::testing::child_process;

namespace {

// Frees the text once it is copied, so a test can compare and release a returned string in one
// expression. The caller's own pointer is left dangling and must not be used again. A null becomes
// "<null>", so a part that came back as a null pointer shows up as such in the failed comparison.
std::wstring take(RPC_WSTR text) {
  std::wstring out = text ? text : L"<null>";
  RpcStringFreeW(&text);
  return out;
}

TEST(RpcStrings, StringBindingsRoundTripAnyEndpointText) {
  // Most of these hold characters that have a meaning in the binding text itself (colon, brackets,
  // at sign, backslash, comma, equals sign), so composing has to escape them and parsing has to
  // undo it. One has characters outside ASCII, and the last needs no special treatment.
  const wchar_t* endpoints[] = {L"svc:3", L"[brandDumpwright64]", L"a@b", L"back\\slash", L"q\"uote",
                                L"comma,eq=", L"]", L"\u00e9\U0001F600", L"plain"};
  for (const wchar_t* endpoint : endpoints) {
    // With a null object the composed text has no "uuid@" prefix, so both forms of the text go
    // through the parser.
    for (const wchar_t* object : {static_cast<const wchar_t*>(nullptr), L"15da0ced-3e2d-4f59-8eac-c7a3dd59c296"}) {
      RPC_WSTR text = nullptr;
      ASSERT_EQ(RpcStringBindingComposeW(const_cast<wchar_t*>(object), const_cast<wchar_t*>(L"ncalrpc"), nullptr,
                                         const_cast<wchar_t*>(endpoint), nullptr, &text),
                RPC_S_OK);
      // Parsing allocates each part separately; every one is released by its own take() below.
      RPC_WSTR obj = nullptr, protseq = nullptr, address = nullptr, ep = nullptr, options = nullptr;
      ASSERT_EQ(RpcStringBindingParseW(text, &obj, &protseq, &address, &ep, &options), RPC_S_OK) << text;
      EXPECT_EQ(take(obj), object ? object : L"");
      EXPECT_EQ(take(protseq), L"ncalrpc");
      EXPECT_EQ(take(address), L"");
      EXPECT_EQ(take(ep), endpoint);
      EXPECT_EQ(take(options), L"");
      // A binding made from it names the same endpoint and object.
      RPC_BINDING_HANDLE h = nullptr;
      ASSERT_EQ(RpcBindingFromStringBindingW(text, &h), RPC_S_OK);
      RPC_WSTR again = nullptr;
      ASSERT_EQ(RpcBindingToStringBindingW(h, &again), RPC_S_OK);
      // Comparing whole texts also checks that the binding escapes the endpoint exactly as
      // composing did. The original text is freed only after this.
      EXPECT_EQ(take(again), std::wstring(text));
      RpcBindingFree(&h);
      RpcStringFreeW(&text);
    }
  }
  // In order: no endpoint part at all, a bracket never closed, text after the closing bracket, an
  // object that is no UUID, an unescaped bracket that ends the endpoint early at "a", and a last
  // backslash with nothing to escape and no bracket after it.
  for (const wchar_t* bad : {L"ncalrpc", L"ncalrpc:[x", L"ncalrpc:[x]y", L"not-a-uuid@ncalrpc:[x]", L"ncalrpc:[a]b]",
                             L"ncalrpc:[trailing\\"}) {
    RPC_BINDING_HANDLE h = nullptr;
    EXPECT_NE(RpcBindingFromStringBindingW(const_cast<wchar_t*>(bad), &h), RPC_S_OK) << bad;
    // A refused text must not leave a handle behind that a caller might use or free.
    EXPECT_EQ(h, nullptr);
  }
}

TEST(RpcStrings, UuidTexts) {
  UUID u{};
  // The upper-case digits are deliberate: parsing takes either case, while the text made from the
  // value below is all lower case.
  ASSERT_EQ(UuidFromStringW(const_cast<wchar_t*>(L"15DA0CED-3e2d-4f59-8eac-c7a3dd59c296"), &u), RPC_S_OK);
  EXPECT_EQ(u.Data1, 0x15da0cedu);
  // Data4 keeps the last eight bytes in text order, so index 7 is the final pair, "96".
  EXPECT_EQ(u.Data4[7], 0x96);
  RPC_WSTR text = nullptr;
  ASSERT_EQ(UuidToStringW(&u, &text), RPC_S_OK);
  EXPECT_EQ(take(text), L"15da0ced-3e2d-4f59-8eac-c7a3dd59c296");
  // Each text breaks one rule: 35 characters, 37 characters, a plus where a hyphen belongs, a
  // digit that is not hexadecimal, and braces around an otherwise good UUID.
  for (const wchar_t* bad : {L"15da0ced-3e2d-4f59-8eac-c7a3dd59c29", L"15da0ced-3e2d-4f59-8eac-c7a3dd59c2966",
                             L"15da0ced+3e2d-4f59-8eac-c7a3dd59c296", L"g5da0ced-3e2d-4f59-8eac-c7a3dd59c296",
                             L"{15da0ced-3e2d-4f59-8eac-c7a3dd59c296}"})
    EXPECT_EQ(UuidFromStringW(const_cast<wchar_t*>(bad), &u), RPC_S_INVALID_STRING_UUID) << bad;
  // A null text is no error but stands for the nil UUID. The value parsed above was not nil, so
  // the check that follows shows it was overwritten.
  EXPECT_EQ(UuidFromStringW(nullptr, &u), RPC_S_OK);
  EXPECT_TRUE(UuidIsNil(&u, nullptr));
  EXPECT_EQ(UuidFromStringW(const_cast<wchar_t*>(L""), &u), RPC_S_OK);
  EXPECT_TRUE(UuidIsNil(&u, nullptr));
  GUID g{};
  EXPECT_EQ(CoCreateGuid(&g), S_OK);
  EXPECT_FALSE(UuidIsNil(&g, nullptr));
  // The top four bits of Data3 are the UUID version, and 4 means randomly generated: a Data3 of
  // 0x4f59 shifted right by 12 gives 4.
  EXPECT_EQ((g.Data3 >> 12), 4);
}

TEST(RpcStrings, SessionConnectState) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 0, WTSConnectState, &buffer, &bytes));
  // The buffer is typed as a wide string, but for this class it holds one enum value, so its size
  // is checked before the cast reads it.
  ASSERT_EQ(bytes, sizeof(WTS_CONNECTSTATE_CLASS));
  EXPECT_EQ(*reinterpret_cast<WTS_CONNECTSTATE_CLASS*>(buffer), WTSDisconnected);  // session 0: services
  WTSFreeMemory(buffer);
  // A session number that does not exist and an information class other than the connect state
  // must both fail. The buffer was freed above and is not read again.
  EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 0x7FFFFFF0, WTSConnectState, &buffer, &bytes));
  EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 0, WTSUserName, &buffer, &bytes));
}

// --- the dump service's shape, written as rpc.h's example shows ------------------------

RPC_BINDING_HANDLE dump_service_binding;
// Client and server structures share this id; a call reaches the stubs below only if both sides
// name the same interface.
constexpr RPC_SYNTAX_IDENTIFIER dump_service_id = {
    {0x15da0ced, 0x3e2d, 0x4f59, {0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96}}, {3, 0}};

// Client stub for both procedures: they take the same arguments, so `proc` alone picks one. The
// handle is the global one, which must be bound before the first call. The arguments have to be
// written in the order dump_service_stub reads them. *result is left alone if the call itself
// fails.
RPC_STATUS call_register(unsigned proc, const wchar_t* dir, signed char first_chance, signed char a, signed char b,
                         signed char full, LONG* result) {
  static RPC_CLIENT_INTERFACE ifc = {sizeof(RPC_CLIENT_INTERFACE), dump_service_id, {}, nullptr, 0, nullptr, 0,
                                     nullptr, 0};
  client_call call(dump_service_binding, &ifc, proc);
  call.in().put_unique_wstring(dir);
  call.in().put_small(first_chance);
  call.in().put_small(a);
  call.in().put_small(b);
  call.in().put_small(full);
  if (RPC_STATUS s = call.invoke(); s != RPC_S_OK) return s;
  call.out().get_long(*result);
  return call.finish();
}

// Both entries have the same signature, which lets a single stub template serve them.
struct dump_service_epv {
  LONG (*reg)(const wchar_t*, signed char, signed char, signed char, signed char);
  LONG (*update)(const wchar_t*, signed char, signed char, signed char, signed char);
};

// `Proc` is the procedure number, fixed at compile time, and selects the manager function. If the
// arguments can't be read completely the stub returns before the manager runs, so the manager
// never sees half-read values.
template <int Proc>
void dump_service_stub(server_call& call) {
  const wchar_t* dir = nullptr;
  signed char first = 0, a = 0, b = 0, full = 0;
  auto& in = call.in();
  in.get_unique_wstring(dir);
  in.get_small(first);
  in.get_small(a);
  in.get_small(b);
  in.get_small(full);
  if (!in.finish()) return;
  // Registration passes no manager vector, so this is the default one named in
  // dump_service_server.
  auto* epv = static_cast<const dump_service_epv*>(call.manager_epv());
  LONG r = (Proc == 0 ? epv->reg : epv->update)(dir, first, a, b, full);
  call.out().put_long(r);
}

// The manager answers with a digest of what it got and of the caller, so the test can
// check each argument and that the pid comes from the connection.
LONG digest(const wchar_t* dir, signed char first, signed char a, signed char b, signed char full, int proc) {
  ULONG pid = 0;
  // A null binding here and below means the call this thread is serving, so digest works only when
  // run from a stub.
  I_RpcBindingInqLocalClientPID(nullptr, &pid);
  RPC_WSTR text = nullptr;
  RpcBindingToStringBindingW(nullptr, &text);
  // The endpoint's own brackets appear escaped in the binding's text. The null test comes first
  // because a wstring can't be built from a null pointer.
  const bool endpoint_ok = text && std::wstring(text) == L"ncalrpc:[\\[testDumpwright64\\]]";
  RpcStringFreeW(&text);
  // The small arguments are promoted to int by to_string and so print as digits: 1, 1, 1, 0
  // becomes "1110".
  kvn::testing::child_say("call " + std::to_string(proc) + " dir " + (dir ? kvn::platform::to_utf8(dir) : "<null>") +
                          " args " + std::to_string(first) + std::to_string(a) + std::to_string(b) +
                          std::to_string(full) + " pid " + std::to_string(pid) + " endpoint " +
                          (endpoint_ok ? "ok" : "wrong"));
  // Different answers let the client tell which of the two procedures ran.
  return proc == 0 ? 183 : 0;
}
LONG do_register(const wchar_t* d, signed char f, signed char a, signed char b, signed char x) {
  return digest(d, f, a, b, x, 0);
}
LONG do_update(const wchar_t* d, signed char f, signed char a, signed char b, signed char x) {
  return digest(d, f, a, b, x, 1);
}

// The index is the procedure number: 0 registers, 1 updates. The count in the table below must
// match the length of this array.
const RPC_SERVER_STUB dump_service_stubs[] = {&dump_service_stub<0>, &dump_service_stub<1>};
const RPC_DISPATCH_TABLE dump_service_table = {2, dump_service_stubs, 0};
dump_service_epv dump_service_manager = {&do_register, &do_update};
RPC_SERVER_INTERFACE dump_service_server = {sizeof(RPC_SERVER_INTERFACE), dump_service_id, {}, &dump_service_table, 0,
                                            nullptr, &dump_service_manager, nullptr, 0};

KVN_TEST_CHILD(rpc_dump_service) {
  RPC_STATUS st = RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), 10,
                                         const_cast<wchar_t*>(L"[testDumpwright64]"), nullptr);
  // With RPC_IF_AUTOLISTEN the interface takes calls as soon as it is registered, with no separate
  // listen call. Registration is skipped if the endpoint failed, and "ready" then carries that
  // first failure to the parent, which accepts only "ready 0".
  if (st == RPC_S_OK)
    st = RpcServerRegisterIf2(&dump_service_server, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr);
  kvn::testing::child_say("ready " + std::to_string(st));
  while (auto line = kvn::testing::child_hear())
    if (*line == "quit") break;
  return 0;
}

TEST(RpcDumpServiceShape, ImplicitBindingUniqueStringAndSmallArguments) {
  auto server = child_process::start("rpc_dump_service");
  ASSERT_EQ(server.read_line().value_or("none"), "ready 0");
  RPC_WSTR text = nullptr;
  ASSERT_EQ(RpcStringBindingComposeW(nullptr, const_cast<wchar_t*>(L"ncalrpc"), nullptr,
                                     const_cast<wchar_t*>(L"[testDumpwright64]"), nullptr, &text),
            RPC_S_OK);
  ASSERT_EQ(RpcBindingFromStringBindingW(text, &dump_service_binding), RPC_S_OK);
  RpcStringFreeW(&text);
  // The server's pid, before any call (the binding connects for it).
  DWORD server_pid = 0;
  ASSERT_EQ(kvn::platform::rpc::binding_server_pid(dump_service_binding, &server_pid), RPC_S_OK);
  EXPECT_EQ(server_pid, static_cast<DWORD>(server.pid()));
  // The test process is the client, so its own pid is what the server must report for each call.
  const std::string me = std::to_string(::getpid());
  LONG result = -1;
  // The accented letter is U+00E9 here and comes back in the report as the two UTF-8 bytes c3 a9.
  ASSERT_EQ(call_register(0, L"C:\\Dumps\\\u00e9", 1, 1, 1, 0, &result), RPC_S_OK);
  EXPECT_EQ(result, 183);
  EXPECT_EQ(server.read_line().value_or("none"), "call 0 dir C:\\Dumps\\\xc3\xa9 args 1110 pid " + me + " endpoint ok");
  // The null directory must arrive as null, not as an empty string, and the flags differ from the
  // first call so that a swapped argument would show.
  ASSERT_EQ(call_register(1, nullptr, 0, 1, 1, 1, &result), RPC_S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(server.read_line().value_or("none"), "call 1 dir <null> args 0111 pid " + me + " endpoint ok");
  // Once the server has ended, its pid is no longer reported.
  server.kill(SIGKILL);
  // Waiting makes sure the process is gone before the handle is asked again; the signal alone does
  // not.
  server.wait();
  EXPECT_NE(kvn::platform::rpc::binding_server_pid(dump_service_binding, &server_pid), RPC_S_OK);
  EXPECT_EQ(call_register(0, nullptr, 0, 1, 1, 0, &result), RPC_S_SERVER_UNAVAILABLE);
  RpcBindingFree(&dump_service_binding);
}

}  // namespace
