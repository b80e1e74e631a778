// A test interface with hand-written client and server stubs, served by the test
// process or by a child of it.
//
// TestIfc {7b3c6f10-0e5d-4c1a-9a77-3f0f5d2b8c01} v1.0:
//   0 long Echo(h, [in,string] wchar* w, [in,string] char* s, [in,unique,string] wchar* uw,
//               [in,size_is(n)] byte* data, ULONG n, [out,string] char** s_out,
//               [out,string] wchar** w_out, [out,size_is(,*n_out)] byte** data_out, [in,out] ULONG* n_out)
//   1 long Sleep(h, [in] long ms)
//   2 long Identity(h, [out] ULONG* pid, [out,size_is(,*n)] byte** sid, [in,out] ULONG* n)
//   3 long OpenCtx(h, [in] long tag, [out] ctx*)
//   4 long UseCtx([in] ctx)
//   5 long CloseCtx([in,out] ctx*)
//   6 long Nest(h, [in,string] wchar* caller_endpoint, [in] long depth)
//   7 long AsyncEcho(async, h, [in] long value, [in] long ms)   (asynchronous on the server)
//   8 long WaitCancel(h, [in] long ms): 1 once the client cancelled the call, 0 after ms
// TestIfc2 {7b3c6f10-0e5d-4c1a-9a77-3f0f5d2b8c02} v1.0:
//   0 long UseCtx([in] ctx)
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf16.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_stub.h"
#include "platform/system/heap.h"
#include "platform/system/uuid.h"

namespace rpc_test {

// An endpoint name of this process that no other test's server uses.
inline std::wstring unique_name(const std::wstring& base) {
  // The pid keeps processes apart and the random number keeps apart the servers within one. The
  // colon and brackets make every test that uses such a name depend on endpoint escaping too.
  return base + L":" + std::to_wstring(::getpid()) + L"[" + std::to_wstring(std::rand()) + L"]";
}

using kvn::platform::rpc::arg_reader;
using kvn::platform::rpc::client_call;
using kvn::platform::rpc::server_call;
using kvn::platform::rpc::server_context;

// The two interface ids differ only in their last byte, so a comparison that ignored it would mix
// them up.
inline constexpr RPC_SYNTAX_IDENTIFIER test_id = {
    {0x7b3c6f10, 0x0e5d, 0x4c1a, {0x9a, 0x77, 0x3f, 0x0f, 0x5d, 0x2b, 0x8c, 0x01}}, {1, 0}};
inline constexpr RPC_SYNTAX_IDENTIFIER test2_id = {
    {0x7b3c6f10, 0x0e5d, 0x4c1a, {0x9a, 0x77, 0x3f, 0x0f, 0x5d, 0x2b, 0x8c, 0x02}}, {1, 0}};

// The test interface's id as the raw client (hostile_client.py) takes it.
inline std::string interface_text() {
  RPC_WSTR text = nullptr;
  UuidToStringW(const_cast<UUID*>(&test_id.SyntaxGUID), &text);
  std::string out = kvn::platform::to_utf8(text);
  RpcStringFreeW(&text);
  return out;
}

// The client side needs only the size and the id; the dispatch table stays null because no calls
// come in through it.
inline RPC_CLIENT_INTERFACE test_client = {sizeof(RPC_CLIENT_INTERFACE), test_id, {}, nullptr, 0, nullptr, 0, nullptr, 0};
inline RPC_CLIENT_INTERFACE test2_client = {sizeof(RPC_CLIENT_INTERFACE), test2_id, {}, nullptr, 0, nullptr, 0, nullptr, 0};

// --- client stubs ----------------------------------------------------------------------

inline RPC_STATUS Echo(RPC_BINDING_HANDLE h, const wchar_t* w, const char* s, const wchar_t* uw, const void* data,
                       ULONG n, char** s_out, wchar_t** w_out, std::uint8_t** data_out, ULONG* n_out, LONG* result) {
  // The last argument is the procedure number, the index of the server stub in test_stubs. Values
  // are put in the order stub_echo gets them, and the reply is read in the order it puts them; a
  // change to one side needs the same change to the other.
  client_call call(h, &test_client, 0);
  auto& in = call.in();
  in.put_wstring(w);
  in.put_string(s);
  in.put_unique_wstring(uw);
  in.put_bytes(data, n);
  // The reply is read only after a successful call, so on failure the output parameters keep what
  // the caller had in them. On success the caller owns the two strings and the bytes and releases
  // them with HeapFree.
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  auto& out = call.out();
  out.get_out_string(s_out);
  out.get_out_wstring(w_out);
  out.get_out_bytes(data_out, n_out);
  out.get_long(*result);
  return call.finish();
}

// The server answers with the same `ms`, which lets a caller check that the reply belongs to its
// call.
inline RPC_STATUS Sleep(RPC_BINDING_HANDLE h, LONG ms, LONG* result) {
  client_call call(h, &test_client, 1);
  call.in().put_long(ms);
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  call.out().get_long(*result);
  return call.finish();
}

// Asynchronous client of Sleep: *result is written only inside RpcAsyncCompleteCall.
inline RPC_STATUS SleepAsync(PRPC_ASYNC_STATE state, RPC_BINDING_HANDLE h, LONG ms, LONG* result) {
  client_call call(h, &test_client, 1);
  call.in().put_long(ms);
  // The lambda runs after this function has returned, so it captures the pointer by value; the
  // caller must keep *result alive until the call is completed.
  return call.start_async(state, [result](arg_reader& out, void* reply) -> RPC_STATUS {
    // Decoded into a local first, so *result stays unchanged if the reply turns out to be
    // malformed.
    LONG r = 0;
    out.get_long(r);
    if (!out.finish()) return out.status();
    *result = r;
    // The reply buffer of RpcAsyncCompleteCall is optional, and callers that pass null get the
    // value through *result alone.
    if (reply) std::memcpy(reply, &r, sizeof r);
    return RPC_S_OK;
  });
}

// Asynchronous client of WaitCancel.
inline RPC_STATUS WaitCancelAsync(PRPC_ASYNC_STATE state, RPC_BINDING_HANDLE h, LONG ms, LONG* result) {
  // Returns once the call is started, which leaves the caller free to cancel it while
  // stub_wait_cancel is still polling.
  client_call call(h, &test_client, 8);
  call.in().put_long(ms);
  return call.start_async(state, [result](arg_reader& out, void*) -> RPC_STATUS {
    LONG r = 0;
    out.get_long(r);
    if (!out.finish()) return out.status();
    *result = r;
    return RPC_S_OK;
  });
}

inline RPC_STATUS Identity(RPC_BINDING_HANDLE h, ULONG* pid, std::uint8_t** sid, ULONG* n, LONG* result) {
  client_call call(h, &test_client, 2);
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  auto& out = call.out();
  out.get_ulong(*pid);
  // The byte count comes back through `n` along with the array, so both belong to the same reply.
  out.get_out_bytes(sid, n);
  out.get_long(*result);
  return call.finish();
}

// On success *ctx is the client's handle for the server's context. UseCtx and CloseCtx take it in
// place of a binding.
inline RPC_STATUS OpenCtx(RPC_BINDING_HANDLE h, LONG tag, void** ctx, LONG* result) {
  client_call call(h, &test_client, 3);
  call.in().put_long(tag);
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  call.out().get_context(ctx);
  call.out().get_long(*result);
  return call.finish();
}

// Needs no binding handle, since the call goes over the context's own. With `second_interface` it
// calls procedure 0 of the second interface instead of 4 of the first, using a context that was
// opened through the first.
inline RPC_STATUS UseCtx(void* ctx, LONG* result, bool second_interface = false) {
  RPC_IF_HANDLE ifc = second_interface ? &test2_client : &test_client;
  client_call call = client_call::on_context(ctx, ifc, second_interface ? 0 : 4);
  call.in().put_context(ctx);
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  call.out().get_long(*result);
  return call.finish();
}

// The context travels both ways: the server's answer replaces *ctx. If the call fails, *ctx is not
// touched and the caller still holds the handle.
inline RPC_STATUS CloseCtx(void** ctx, LONG* result) {
  client_call call = client_call::on_context(*ctx, &test_client, 5);
  call.in().put_context(*ctx);
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  call.out().get_context(ctx);
  call.out().get_long(*result);
  return call.finish();
}

// `caller_endpoint` is where the server calls back, so the calling process must be serving there
// itself when `depth` is above 0.
inline RPC_STATUS Nest(RPC_BINDING_HANDLE h, const wchar_t* caller_endpoint, LONG depth, LONG* result) {
  client_call call(h, &test_client, 6);
  call.in().put_wstring(caller_endpoint);
  call.in().put_long(depth);
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  call.out().get_long(*result);
  return call.finish();
}

// An ordinary blocking call for the client; only the server side of procedure 7 is asynchronous.
inline RPC_STATUS AsyncEcho(RPC_BINDING_HANDLE h, LONG value, LONG ms, LONG* result) {
  client_call call(h, &test_client, 7);
  call.in().put_long(value);
  call.in().put_long(ms);
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  call.out().get_long(*result);
  return call.finish();
}

// Takes the plain endpoint name, as composing does the escaping. The caller owns the handle and
// frees it with RpcBindingFree.
inline RPC_BINDING_HANDLE bind_to(const std::wstring& endpoint) {
  RPC_WSTR text = nullptr;
  RpcStringBindingComposeW(nullptr, const_cast<wchar_t*>(L"ncalrpc"), nullptr, const_cast<wchar_t*>(endpoint.c_str()),
                           nullptr, &text);
  RPC_BINDING_HANDLE h = nullptr;
  RpcBindingFromStringBindingW(text, &h);
  RpcStringFreeW(&text);
  return h;
}

// --- server ------------------------------------------------------------------------------

struct server_state {
  // Written by serve before it starts listening, so that a nested call finds it filled in.
  std::wstring own_endpoint;
  // Guards `rundowns`; `cv` is notified after each addition, so a test can wait for a tag to
  // appear.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LONG> rundowns;  // tags of contexts run down
};

// One instance for the whole program, built on first use, and shared by the stubs, the rundown
// routine and the tests.
inline server_state& state() {
  static server_state s;
  return s;
}

// Called for a context that ends without being closed by its client. It owns the tag allocated in
// stub_open_ctx: it records the value and then frees it. stub_close_ctx frees the tag itself and
// records nothing, so `rundowns` tells the two endings apart.
inline void rundown(void* value) {
  auto* tag = static_cast<LONG*>(value);
  {
    // The lock ends before the notification, so a woken waiter does not run straight into a held
    // mutex.
    std::lock_guard lock(state().mu);
    state().rundowns.push_back(*tag);
  }
  state().cv.notify_all();
  delete tag;
}

inline void stub_echo(server_call& call) {
  const wchar_t* w = nullptr;
  const char* s = nullptr;
  const wchar_t* uw = nullptr;
  const std::uint8_t* data = nullptr;
  ULONG n = 0;
  auto& in = call.in();
  in.get_wstring(w);
  in.get_string(s);
  in.get_unique_wstring(uw);
  in.get_bytes(data, n);
  // Until finish succeeds the values may be incomplete; every stub here checks it before using
  // what it read.
  if (!in.finish()) return;
  // Out: the narrow string, the wide string followed by the unique one (or "<null>"), the
  // bytes reversed.
  std::wstring wide = std::wstring(w) + L"|" + (uw ? uw : L"<null>");
  std::vector<std::uint8_t> reversed(data, data + n);
  std::reverse(reversed.begin(), reversed.end());
  // With "w" and no unique string the wide reply is "w|<null>", which shows the test that a null
  // arrived as null.
  auto& out = call.out();
  out.put_unique_string(s);
  out.put_unique_wstring(wide.c_str());
  // Three cases are kept apart: null data goes back as null, an empty array goes back through the
  // original pointer because data() of an empty vector may be null, and anything else goes back
  // reversed.
  out.put_bytes(data == nullptr ? nullptr : reversed.empty() ? data : reversed.data(), n);
  out.put_long(static_cast<LONG>(n));
}

inline void stub_sleep(server_call& call) {
  LONG ms = 0;
  call.in().get_long(ms);
  if (!call.in().finish()) return;
  // Blocks the thread that serves the call for the whole time, which is what makes this procedure
  // useful for keeping a call in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  call.out().put_long(ms);
}

// test_stubs takes its address, so a test program that serves this interface must define it
// exactly once.
void stub_identity(server_call& call);  // in the test file (needs the token functions)

inline void stub_open_ctx(server_call& call) {
  LONG tag = 0;
  call.in().get_long(tag);
  if (!call.in().finish()) return;
  server_context ctx;
  // On the heap because it has to outlive this call. From here the context owns it, until
  // stub_close_ctx or rundown deletes it.
  ctx.value = new LONG(tag);
  call.out().put_context(ctx, &rundown);
  call.out().put_long(0);
}

inline void stub_use_ctx(server_call& call) {
  server_context ctx;
  call.in().get_context(ctx);
  if (!call.in().finish()) return;
  // Only reads the tag, so a context can be used any number of times and gives back the value it
  // was opened with.
  call.out().put_long(*static_cast<LONG*>(ctx.value));
}

inline void stub_close_ctx(server_call& call) {
  server_context ctx;
  call.in().get_context_inout(ctx);
  if (!call.in().finish()) return;
  delete static_cast<LONG*>(ctx.value);
  // Handing back a null value marks the context as closed. Left as it was, the reply would carry a
  // pointer to the tag just deleted.
  ctx.value = nullptr;
  call.out().put_context(ctx, &rundown);
  call.out().put_long(0);
}

// Two processes calling each other in turn, each passing its own endpoint for the way back. Depth
// 0 answers 1 and each level adds 1, so depth 2 gives 3. A failed nested call becomes the negated
// status, to which the outer levels still add 1 each.
inline void stub_nest(server_call& call) {
  const wchar_t* caller = nullptr;
  LONG depth = 0;
  call.in().get_wstring(caller);
  call.in().get_long(depth);
  if (!call.in().finish()) return;
  LONG result = 1;
  if (depth > 0) {
    RPC_BINDING_HANDLE back = bind_to(caller);
    LONG inner = 0;
    const RPC_STATUS st = Nest(back, state().own_endpoint.c_str(), depth - 1, &inner);
    RpcBindingFree(&back);
    result = st == RPC_S_OK ? inner + 1 : -static_cast<LONG>(st);
  }
  call.out().put_long(result);
}

inline void stub_async_echo(server_call& call) {
  LONG value = 0, ms = 0;
  call.in().get_long(value);
  call.in().get_long(ms);
  if (!call.in().finish()) return;
  // This lambda writes the reply when the call is completed. `reply` is the pointer given to
  // RpcAsyncCompleteCall below, and `out` may be null, in which case there is nothing to write.
  PRPC_ASYNC_STATE state = call.begin_async([](kvn::platform::rpc::arg_writer* out, void* reply) {
    if (out) out->put_long(*static_cast<LONG*>(reply));
  });
  // The stub returns at once and frees its thread while this one waits. Everything is captured by
  // value because the stub's locals are gone by then.
  std::thread([state, value, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // A local is enough, as its address is used only while RpcAsyncCompleteCall runs.
    LONG reply = value;
    RpcAsyncCompleteCall(state, &reply);
  }).detach();
}

inline void stub_wait_cancel(server_call& call) {
  LONG ms = 0;
  call.in().get_long(ms);
  if (!call.in().finish()) return;
  LONG cancelled = 0;
  // Polls every 5 ms, so a cancel is noticed within about that time. With `ms` of 0 the loop never
  // runs and the answer is 0 without a look at the cancel state.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    // A null binding means the call this thread is serving.
    if (RpcServerTestCancel(nullptr) == RPC_S_OK) {
      cancelled = 1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  call.out().put_long(cancelled);
}

// The same code behind another interface: a context opened through the first one must resolve here
// too.
inline void stub2_use_ctx(server_call& call) { stub_use_ctx(call); }

// The position is the procedure number, so the order must match the numbers the client stubs pass.
// A new stub goes at the end, with the count in test_table raised to match.
inline const RPC_SERVER_STUB test_stubs[] = {&stub_echo,    &stub_sleep,     &stub_identity,  &stub_open_ctx,
                                             &stub_use_ctx, &stub_close_ctx, &stub_nest,      &stub_async_echo,
                                             &stub_wait_cancel};
inline const RPC_DISPATCH_TABLE test_table = {9, test_stubs, 0};
inline const RPC_SERVER_STUB test2_stubs[] = {&stub2_use_ctx};
inline const RPC_DISPATCH_TABLE test2_table = {1, test2_stubs, 0};
inline int test_epv = 0;  // the stubs need no manager vector; its address marks the default

// Registered without a manager vector in serve, so the default given here applies.
inline RPC_SERVER_INTERFACE test_server = {sizeof(RPC_SERVER_INTERFACE), test_id, {}, &test_table, 0, nullptr,
                                           &test_epv, nullptr, 0};
inline RPC_SERVER_INTERFACE test2_server = {sizeof(RPC_SERVER_INTERFACE), test2_id, {}, &test2_table, 0, nullptr,
                                            &test_epv, nullptr, 0};

// Listens on `endpoint` and registers both interfaces; 0 or the first failure.
inline RPC_STATUS serve(const std::wstring& endpoint) {
  // Has to come before listening, since a Nest call may arrive as soon as the interface is
  // registered.
  state().own_endpoint = endpoint;
  if (RPC_STATUS s = RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), 10,
                                            const_cast<wchar_t*>(endpoint.c_str()), nullptr);
      s != RPC_S_OK)
    return s;
  // RPC_IF_AUTOLISTEN makes each interface take calls from its registration on, with no listen
  // call to wait in. A failure returns at once and leaves the earlier steps in place.
  if (RPC_STATUS s = RpcServerRegisterIf2(&test_server, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr);
      s != RPC_S_OK)
    return s;
  return RpcServerRegisterIf2(&test2_server, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr);
}

}  // namespace rpc_test
