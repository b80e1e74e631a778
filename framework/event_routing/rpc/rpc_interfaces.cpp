/*
 * Marshals five RPC interfaces on both ends of the wire. On the server, a dispatch table picks a
 * stub by procedure number; the stub reads the arguments, stops if finish() rejects them, calls
 * the manager routine through the entry-point vector and writes the reply. On the client, a
 * matching function writes the same arguments in the same order, invokes that number and reads the
 * reply back. The ad hoc interface and the event procedures of interface 5 are asynchronous, so
 * their replies are written when RpcAsyncCompleteCall runs the stored marshaller. Writers,
 * readers, tables and numbers must therefore change together.
 */
#include "framework/event_routing/rpc/rpc_interfaces.h"

#include <cwchar>
#include <memory>

#include "framework/event_routing/rpc/server_routines.h"
#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/rpc/rpc_stub.h"
#include "platform/system/heap.h"

namespace kvn::event_routing::rpc {
namespace {

using kvn::platform::rpc::arg_reader;
using kvn::platform::rpc::arg_writer;
using kvn::platform::rpc::client_call;
using kvn::platform::rpc::server_call;
using kvn::platform::rpc::server_context;

// --- shared pieces of the stubs ---------------------------------------------------------

void put_data(arg_writer& in, const wire_data& data) {
  // A null type name travels as an empty string, because the reading side expects a string here
  // every time. The server thus cannot tell a null type name from an empty one.
  in.put_string(data.typeName != nullptr ? data.typeName : "");
  in.put_bytes(data.data, data.length);
}

// Mirror of put_data: type name first, then the bytes with their length. The request and snowball
// readers use it for each [in] triple, so a change in order here changes them all.
void get_data(arg_reader& in, const char*& typeName, const std::uint8_t*& data, ULONG& length) {
  in.get_string(typeName);
  in.get_bytes(data, length);
}

void free_heap(void* block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

// Resets the triple after freeing it, so a second call finds null pointers and frees nothing.
void free_out(wire_out_data& out) {
  free_heap(out.typeName);
  free_heap(out.data);
  out = wire_out_data{};
}

// An [out] triple on the server side, filled by the manager routine.
struct server_out {
  // Both blocks are released with HeapFree on the process heap, so a manager routine that fills
  // them must allocate them there. There is no destructor: whoever owns the struct has to call
  // release().
  char* typeName = nullptr;
  std::uint8_t* data = nullptr;
  // Starts as the length the client sent, not as 0: the stubs seed it before the manager routine
  // runs, since the parameter goes both ways.
  ULONG length = 0;
  void put(arg_writer& out) const {
    out.put_unique_string(typeName);
    // The seeded length must not describe a block that does not exist. If the client sent 16 and
    // the routine left `data` null without touching the length, 0 bytes are written rather than 16
    // read from a null pointer.
    out.put_bytes(data, data != nullptr ? length : 0);
  }
  void release() {
    free_heap(typeName);
    free_heap(data);
    typeName = nullptr;
    data = nullptr;
    length = 0;
  }
};

// Reads an [out] triple into `target` only when the whole reply reads well.
void get_out(arg_reader& out, wire_out_data& target) {
  // The values land in `target` before the reply has been judged, so the caller passes a temporary
  // and lets deliver_outs decide whether they are kept.
  out.get_out_string(&target.typeName);
  out.get_out_bytes(&target.data, &target.length);
}

// Moves read triples to the caller's locations, or frees them when the reply was bad.
RPC_STATUS deliver_outs(arg_reader& out, wire_out_data& a, wire_out_data& b, wire_out_data* toA,
                        wire_out_data* toB) {
  // finish() settles whether all the reads so far were good, so every value of the reply has to be
  // read before this point. On failure the blocks already read are freed and the caller's
  // locations stay as they were.
  if (!out.finish()) {
    free_out(a);
    free_out(b);
    return out.status();
  }
  // The assignment hands the heap blocks to the caller, who must free them from then on. It
  // overwrites the old pointers without freeing them. A caller that passed null does not want the
  // triple, so its blocks are freed here.
  if (toA != nullptr) *toA = a; else free_out(a);
  if (toB != nullptr) *toB = b; else free_out(b);
  return RPC_S_OK;
}

// An endpoint id a peer may hand to CreateSecureContext or ConnectToMe: present and
// no longer than max_peer_endpoint_id_length UTF-16 units. Everything a peer sends
// before the handshake is hostile input.
bool acceptable_peer_endpoint_id(const wchar_t* id) {
  if (id == nullptr) return true;  // the routines treat a missing id themselves
  // The first test is the cheap one and needs no conversion. The second matters where wchar_t is
  // wider than 16 bits: an id of exactly max_peer_endpoint_id_length characters, one of them
  // outside the basic plane, passes the first test but takes one UTF-16 unit more than the limit
  // and is refused.
  const std::size_t length = std::wcslen(id);
  if (length > max_peer_endpoint_id_length) return false;  // more units than characters
  return kvn::platform::utf16_length(std::wstring_view(id, length)) <= max_peer_endpoint_id_length;
}

// --- manager routines (the default manager vectors) ------------------------------------

void* MgrCreateSecureContext(handle_t binding, const wchar_t* endpointId, ULONG cookie) {
  // A refused id is not an RPC error: the stub sends the null context back in an ordinary reply,
  // and the client's call itself succeeds.
  if (!acceptable_peer_endpoint_id(endpointId)) return nullptr;
  return impl::CreateSecureContextImpl(binding, endpointId, cookie);
}

void MgrConfirmSecureContext(handle_t binding, ULONG cookie) { impl::ConfirmSecureContextImpl(binding, cookie); }

void MgrDisconnect(void** context) { impl::DisconnectImpl(context); }

void MgrConnectToMe(handle_t binding, const wchar_t* endpointId) {
  // The procedure has no result, so a refused id is dropped silently and the client sees a
  // completed call.
  if (!acceptable_peer_endpoint_id(endpointId)) return;
  impl::ConnectToMeImpl(binding, endpointId);
}

void MgrPing(handle_t binding) { impl::RecordOwnEndpoint(binding); }

void MgrSendAdHocEvent(PRPC_ASYNC_STATE state, handle_t binding, const char* path, const char* typeName,
                       const std::uint8_t* data, ULONG length, const std::uint8_t* params, ULONG paramsLength) {
  // The status is passed on only because completing the call takes a reply pointer. The marshaller
  // set by stub_send_adhoc_event ignores it, so the client learns that the call was completed but
  // not how the event fared.
  LONG status = impl::SendAdHocEventImpl(binding, path, typeName, data, length, params, paramsLength);
  RpcAsyncCompleteCall(state, &status);
}

void MgrSendEvent5(PRPC_ASYNC_STATE state, void* context, const char* path, const char* typeName,
                   const std::uint8_t* data, ULONG length, const std::uint8_t* params, ULONG paramsLength) {
  LONG status = impl::SendEventImpl(context, path, typeName, data, length, params, paramsLength);
  // `status` may live on the stack because the reply is marshalled from it while
  // RpcAsyncCompleteCall runs, not later.
  RpcAsyncCompleteCall(state, &status);
}

void MgrSendRequest5(PRPC_ASYNC_STATE state, void* context, const char* path, const char* typeName,
                     const std::uint8_t* data, ULONG length, char** outType, std::uint8_t** outData, ULONG* outLength,
                     char** errorType, std::uint8_t** errorData, ULONG* errorLength, const std::uint8_t* params,
                     ULONG paramsLength) {
  // The [out] locations belong to the request_outs kept by the stub's marshaller. They must be
  // filled before the call is completed, since completion writes them to the reply and then frees
  // them; nothing here may touch them afterwards.
  LONG status = impl::SendRequestImpl(context, path, typeName, data, length, outType, outData, outLength, errorType,
                                      errorData, errorLength, params, paramsLength);
  RpcAsyncCompleteCall(state, &status);
}

void MgrSendSnowball5(PRPC_ASYNC_STATE state, void* context, const char* path, const char* typeName,
                      const std::uint8_t* data, ULONG length, const char* outType, const std::uint8_t* outData,
                      ULONG outLength, char** newOutType, std::uint8_t** newOutData, ULONG* newOutLength,
                      const char* errorType, const std::uint8_t* errorData, ULONG errorLength, char** newErrorType,
                      std::uint8_t** newErrorData, ULONG* newErrorLength, const std::uint8_t* params,
                      ULONG paramsLength) {
  LONG status = impl::SendSnowballImpl(context, path, typeName, data, length, outType, outData, outLength, newOutType,
                                       newOutData, newOutLength, errorType, errorData, errorLength, newErrorType,
                                       newErrorData, newErrorLength, params, paramsLength);
  RpcAsyncCompleteCall(state, &status);
}

// Procedures 5 and 6: not implemented, with valid empty outputs.
void MgrSendRequestWithoutContext(PRPC_ASYNC_STATE state, void*, const char*, const char*, const std::uint8_t*, ULONG,
                                  char** outType, std::uint8_t** outData, ULONG* outLength, char** errorType,
                                  std::uint8_t** errorData, ULONG* errorLength, const std::uint8_t*, ULONG) {
  // The reply is marshalled even though the procedure does nothing, so both triples have to be put
  // in a defined state first. The refusal travels as the LONG result, which means the RPC call
  // itself still succeeds.
  impl::SetEmptyOutData(outType, outData, outLength);
  impl::SetEmptyOutData(errorType, errorData, errorLength);
  LONG status = status_not_implemented;
  RpcAsyncCompleteCall(state, &status);
}

void MgrSendSnowballWithoutContext(PRPC_ASYNC_STATE state, void*, const char*, const char*, const std::uint8_t*, ULONG,
                                   const char*, const std::uint8_t*, ULONG, char** newOutType,
                                   std::uint8_t** newOutData, ULONG* newOutLength, const char*, const std::uint8_t*,
                                   ULONG, char** newErrorType, std::uint8_t** newErrorData, ULONG* newErrorLength,
                                   const std::uint8_t*, ULONG) {
  impl::SetEmptyOutData(newOutType, newOutData, newOutLength);
  impl::SetEmptyOutData(newErrorType, newErrorData, newErrorLength);
  LONG status = status_not_implemented;
  RpcAsyncCompleteCall(state, &status);
}

// The synchronous interfaces 1 and 3 can point straight at the impl routines for events, requests
// and snowballs, because the stub marshals their return value. The asynchronous ones need the Mgr
// wrappers, which turn that value into a call to RpcAsyncCompleteCall.
EventRoutingIfc1_Epv ifc1_epv = {&MgrCreateSecureContext, &MgrConfirmSecureContext, &MgrDisconnect,
                                 &impl::SendEventImpl,    &impl::SendRequestImpl,   &impl::AskForResendingImpl};
EndpointLinkIfc_Epv link_epv = {&MgrConnectToMe, &MgrPing};
EventRoutingIfc3_Epv ifc3_epv = {&MgrCreateSecureContext, &MgrDisconnect, &impl::SendSnowballImpl};
AdHocEventIfc_Epv adhoc_epv = {&MgrSendAdHocEvent};
// The entries are matched to the vector's members by position. The variants with and without a
// context have the same function type, for requests and for snowballs alike, so swapping such a
// pair would still compile and send calls to the wrong routine.
EventRoutingIfc5_Epv ifc5_epv = {&MgrCreateSecureContext,       &MgrDisconnect,   &MgrSendEvent5,
                                 &MgrSendRequest5,              &MgrSendSnowball5, &MgrSendRequestWithoutContext,
                                 &MgrSendSnowballWithoutContext};

// --- server stubs ------------------------------------------------------------------------

template <typename Epv>
const Epv& epv_of(server_call& call) {
  // The cast is unchecked. A stub must name the vector type of the interface whose dispatch table
  // lists it, or it will call through the wrong slot.
  return *static_cast<const Epv*>(call.manager_epv());
}

// Shared by interfaces 1, 3 and 5, whose vectors differ in type but all have this entry. The new
// context is registered with ConnectionContextRundown, so that the runtime can clean up after a
// client that vanishes without disconnecting.
template <typename Epv>
void stub_create_secure_context(server_call& call) {
  const wchar_t* endpointId = nullptr;
  ULONG cookie = 0;
  call.in().get_wstring(endpointId);
  call.in().get_ulong(cookie);
  // The same rule holds in every stub: nothing read from the request is used until finish() has
  // accepted it. On failure the stub returns without calling the manager routine or writing a
  // reply.
  if (!call.in().finish()) return;
  server_context context;
  context.value = epv_of<Epv>(call).CreateSecureContext(call.binding(), endpointId, cookie);
  call.out().put_context(context, &ConnectionContextRundown);
}

// The context handle goes both ways. The manager routine gets the address of the value and may
// change it, and whatever it leaves there is sent back as the client's new handle.
template <typename Epv>
void stub_disconnect(server_call& call) {
  server_context context;
  call.in().get_context_inout(context);
  if (!call.in().finish()) return;
  epv_of<Epv>(call).Disconnect(&context.value);
  call.out().put_context(context, &ConnectionContextRundown);
}

void stub_confirm_secure_context(server_call& call) {
  ULONG cookie = 0;
  call.in().get_ulong(cookie);
  if (!call.in().finish()) return;
  epv_of<EventRoutingIfc1_Epv>(call).ConfirmSecureContext(call.binding(), cookie);
}

// The event procedures' [in] arguments after the context (or binding).
struct event_in {
  // The order in read() is the wire format and must match put_event_in. The pointers are only
  // borrowed for the call: nothing here frees them.
  const char* path = nullptr;
  const char* typeName = nullptr;
  const std::uint8_t* data = nullptr;
  ULONG length = 0;
  const std::uint8_t* params = nullptr;
  ULONG paramsLength = 0;
  void read(arg_reader& in) {
    in.get_string(path);
    get_data(in, typeName, data, length);
    in.get_bytes(params, paramsLength);
  }
};

void stub_send_event1(server_call& call) {
  server_context context;
  event_in e;
  call.in().get_context(context);
  e.read(call.in());
  if (!call.in().finish()) return;
  call.out().put_long(epv_of<EventRoutingIfc1_Epv>(call).SendEvent(context.value, e.path, e.typeName, e.data,
                                                                    e.length, e.params, e.paramsLength));
}

// The request procedure's [in] arguments after the context (or binding).
struct request_in {
  const char* path = nullptr;
  const char* typeName = nullptr;
  const std::uint8_t* data = nullptr;
  ULONG length = 0;
  // The two lengths are the incoming halves of two-way parameters. They arrive after the data and
  // before the params, and put_request_in writes them in the same place.
  ULONG outLength = 0;
  ULONG errorLength = 0;
  const std::uint8_t* params = nullptr;
  ULONG paramsLength = 0;
  void read(arg_reader& in) {
    in.get_string(path);
    get_data(in, typeName, data, length);
    in.get_ulong(outLength);
    in.get_ulong(errorLength);
    in.get_bytes(params, paramsLength);
  }
};

// The reply order of requests and snowballs: the output triple, then the error triple, then the
// LONG result that the stub adds. read_outs on the client relies on it.
struct request_outs {
  server_out out, error;
  void put(arg_writer& w) const {
    out.put(w);
    error.put(w);
  }
  void release() {
    out.release();
    error.release();
  }
};

void stub_send_request1(server_call& call) {
  server_context context;
  request_in r;
  call.in().get_context(context);
  r.read(call.in());
  if (!call.in().finish()) return;
  request_outs o;
  // Gives the routine the lengths the client passed in; without this it would see 0 for both.
  o.out.length = r.outLength;
  o.error.length = r.errorLength;
  const LONG status = epv_of<EventRoutingIfc1_Epv>(call).SendRequest(
      context.value, r.path, r.typeName, r.data, r.length, &o.out.typeName, &o.out.data, &o.out.length,
      &o.error.typeName, &o.error.data, &o.error.length, r.params, r.paramsLength);
  // The triples are written before release() frees their blocks. The status goes last because the
  // client reads it last.
  o.put(call.out());
  call.out().put_long(status);
  o.release();
}

void stub_ask_for_resending(server_call& call) {
  server_context context;
  const char* fullPath = nullptr;
  const wchar_t* peerName = nullptr;
  ULONG kind = 0, session = 0;
  auto& in = call.in();
  in.get_context(context);
  in.get_string(fullPath);
  in.get_wstring(peerName);
  // Our own client always sends 0 as the kind, but the value is part of the wire format and is
  // passed on as received.
  in.get_ulong(kind);
  in.get_ulong(session);
  if (!in.finish()) return;
  call.out().put_long(
      epv_of<EventRoutingIfc1_Epv>(call).AskForResending(context.value, fullPath, peerName, kind, session));
}

struct snowball_in {
  const char* path = nullptr;
  const char* typeName = nullptr;
  const std::uint8_t* data = nullptr;
  ULONG length = 0;
  const char* outType = nullptr;
  const std::uint8_t* outData = nullptr;
  ULONG outLength = 0;
  // Each new length follows the current triple it belongs to: the output triple, its new length,
  // the error triple, its new length. This differs from a request, where the two lengths stand
  // side by side, so the two readers cannot be merged.
  ULONG newOutLength = 0;
  const char* errorType = nullptr;
  const std::uint8_t* errorData = nullptr;
  ULONG errorLength = 0;
  ULONG newErrorLength = 0;
  const std::uint8_t* params = nullptr;
  ULONG paramsLength = 0;
  void read(arg_reader& in) {
    in.get_string(path);
    get_data(in, typeName, data, length);
    get_data(in, outType, outData, outLength);
    in.get_ulong(newOutLength);
    get_data(in, errorType, errorData, errorLength);
    in.get_ulong(newErrorLength);
    in.get_bytes(params, paramsLength);
  }
};

// Takes the current output and error as input and collects the new ones in a separate
// request_outs. Only the new ones are released here; the current ones belong to the request.
void stub_send_snowball3(server_call& call) {
  server_context context;
  snowball_in s;
  call.in().get_context(context);
  s.read(call.in());
  if (!call.in().finish()) return;
  request_outs o;
  o.out.length = s.newOutLength;
  o.error.length = s.newErrorLength;
  const LONG status = epv_of<EventRoutingIfc3_Epv>(call).SendSnowball(
      context.value, s.path, s.typeName, s.data, s.length, s.outType, s.outData, s.outLength, &o.out.typeName,
      &o.out.data, &o.out.length, s.errorType, s.errorData, s.errorLength, &o.error.typeName, &o.error.data,
      &o.error.length, s.params, s.paramsLength);
  o.put(call.out());
  call.out().put_long(status);
  o.release();
}

void stub_connect_to_me(server_call& call) {
  const wchar_t* endpointId = nullptr;
  call.in().get_wstring(endpointId);
  if (!call.in().finish()) return;
  epv_of<EndpointLinkIfc_Epv>(call).ConnectToMe(call.binding(), endpointId);
}

void stub_ping(server_call& call) {
  // There are no arguments to read, yet the request still has to pass finish() before the routine
  // runs.
  if (!call.in().finish()) return;
  epv_of<EndpointLinkIfc_Epv>(call).Ping(call.binding());
}

void stub_send_adhoc_event(server_call& call) {
  event_in e;
  // Arguments are read and checked before begin_async. A bad request therefore ends as a plain
  // return, with no asynchronous call left waiting for a completion that no manager routine would
  // make.
  e.read(call.in());
  if (!call.in().finish()) return;
  // The procedure has no result: the reply carries nothing.
  PRPC_ASYNC_STATE state = call.begin_async([](arg_writer*, void*) {});
  epv_of<AdHocEventIfc_Epv>(call).SendAdHocEvent(state, call.binding(), e.path, e.typeName, e.data, e.length,
                                                  e.params, e.paramsLength);
}

void stub_send_event5(server_call& call) {
  server_context context;
  event_in e;
  call.in().get_context(context);
  e.read(call.in());
  if (!call.in().finish()) return;
  // Runs when the manager routine completes the call; `reply` is then the address of its LONG
  // status. Without a writer there is no reply to fill, and the status is not looked at.
  PRPC_ASYNC_STATE state = call.begin_async([](arg_writer* out, void* reply) {
    if (out != nullptr) out->put_long(*static_cast<LONG*>(reply));
  });
  epv_of<EventRoutingIfc5_Epv>(call).SendEvent(state, context.value, e.path, e.typeName, e.data, e.length,
                                               e.params, e.paramsLength);
}

// The [out] triples of an asynchronous request or snowball live until the call is
// completed (the runtime marshals them then).
server_call::marshal_fn marshal_request_outs(const std::shared_ptr<request_outs>& outs) {
  // The lambda holds a share of the outs because the stub may return before the call is completed,
  // while the manager routine writes through raw pointers into them. Once the marshaller is gone,
  // so is that guarantee.
  return [outs](arg_writer* out, void* reply) {
    if (out != nullptr) {
      outs->put(*out);
      out->put_long(*static_cast<LONG*>(reply));
    }
    // Runs with or without a writer. server_out does not free its blocks when destroyed, so
    // skipping this on a call that gets no reply would leak them.
    outs->release();
  };
}

// One body for two procedures. With a context, the handle comes first on the wire and its value is
// the routine's first argument; without one, the request starts at the path and the binding is
// passed instead.
template <bool WithContext>
void stub_send_request5(server_call& call) {
  server_context context;
  request_in r;
  if constexpr (WithContext) call.in().get_context(context);
  r.read(call.in());
  if (!call.in().finish()) return;
  // On the heap rather than on the stack, unlike in stub_send_request1, because the outs have to
  // outlive this function when the routine completes the call later.
  auto outs = std::make_shared<request_outs>();
  outs->out.length = r.outLength;
  outs->error.length = r.errorLength;
  PRPC_ASYNC_STATE state = call.begin_async(marshal_request_outs(outs));
  const auto& epv = epv_of<EventRoutingIfc5_Epv>(call);
  auto routine = WithContext ? epv.SendRequest : epv.SendRequestWithoutContext;
  routine(state, WithContext ? context.value : call.binding(), r.path, r.typeName, r.data, r.length,
          &outs->out.typeName, &outs->out.data, &outs->out.length, &outs->error.typeName, &outs->error.data,
          &outs->error.length, r.params, r.paramsLength);
}

// Works like stub_send_request5, with the snowball's arguments: the current triples are passed as
// input, and the new ones go to the shared outs until completion.
template <bool WithContext>
void stub_send_snowball5(server_call& call) {
  server_context context;
  snowball_in s;
  if constexpr (WithContext) call.in().get_context(context);
  s.read(call.in());
  if (!call.in().finish()) return;
  auto outs = std::make_shared<request_outs>();
  outs->out.length = s.newOutLength;
  outs->error.length = s.newErrorLength;
  PRPC_ASYNC_STATE state = call.begin_async(marshal_request_outs(outs));
  const auto& epv = epv_of<EventRoutingIfc5_Epv>(call);
  auto routine = WithContext ? epv.SendSnowball : epv.SendSnowballWithoutContext;
  routine(state, WithContext ? context.value : call.binding(), s.path, s.typeName, s.data, s.length, s.outType,
          s.outData, s.outLength, &outs->out.typeName, &outs->out.data, &outs->out.length, s.errorType, s.errorData,
          s.errorLength, &outs->error.typeName, &outs->error.data, &outs->error.length, s.params, s.paramsLength);
}

// The position in each array is the procedure number the client passes when it builds its call. In
// interface 1, for example, AskForResending is entry 5 and the client calls number 5. Inserting or
// moving an entry breaks peers that use the old numbers.
const RPC_SERVER_STUB ifc1_stubs[] = {&stub_create_secure_context<EventRoutingIfc1_Epv>, &stub_confirm_secure_context,
                                      &stub_disconnect<EventRoutingIfc1_Epv>, &stub_send_event1, &stub_send_request1,
                                      &stub_ask_for_resending};
const RPC_SERVER_STUB link_stubs[] = {&stub_connect_to_me, &stub_ping};
const RPC_SERVER_STUB ifc3_stubs[] = {&stub_create_secure_context<EventRoutingIfc3_Epv>,
                                      &stub_disconnect<EventRoutingIfc3_Epv>, &stub_send_snowball3};
const RPC_SERVER_STUB adhoc_stubs[] = {&stub_send_adhoc_event};
// Disconnect is number 1 here and in interface 3, but 2 in interface 1, where ConfirmSecureContext
// comes before it. Numbers 5 and 6 are the variants that take a binding.
const RPC_SERVER_STUB ifc5_stubs[] = {&stub_create_secure_context<EventRoutingIfc5_Epv>,
                                      &stub_disconnect<EventRoutingIfc5_Epv>,
                                      &stub_send_event5,
                                      &stub_send_request5<true>,
                                      &stub_send_snowball5<true>,
                                      &stub_send_request5<false>,
                                      &stub_send_snowball5<false>};

// The first value is the number of procedures and has to equal the length of the stub array: too
// large and a call could index past its end, too small and the last procedures could not be
// reached.
const RPC_DISPATCH_TABLE ifc1_table = {6, ifc1_stubs, 0};
const RPC_DISPATCH_TABLE link_table = {2, link_stubs, 0};
const RPC_DISPATCH_TABLE ifc3_table = {3, ifc3_stubs, 0};
const RPC_DISPATCH_TABLE adhoc_table = {1, adhoc_stubs, 0};
const RPC_DISPATCH_TABLE ifc5_table = {7, ifc5_stubs, 0};

// Each interface ties an id to its dispatch table and default manager vector. The address of the
// object serves as the interface handle, so these must stay single objects that live as long as
// the program.
RPC_SERVER_INTERFACE ifc1_server = {sizeof(RPC_SERVER_INTERFACE), EventRoutingIfc1_Id, {}, &ifc1_table, 0, nullptr,
                                    &ifc1_epv, nullptr, 0};
RPC_SERVER_INTERFACE link_server = {sizeof(RPC_SERVER_INTERFACE), EndpointLinkIfc_Id, {}, &link_table, 0, nullptr,
                                    &link_epv, nullptr, 0};
RPC_SERVER_INTERFACE ifc3_server = {sizeof(RPC_SERVER_INTERFACE), EventRoutingIfc3_Id, {}, &ifc3_table, 0, nullptr,
                                    &ifc3_epv, nullptr, 0};
RPC_SERVER_INTERFACE adhoc_server = {sizeof(RPC_SERVER_INTERFACE), AdHocEventIfc_Id, {}, &adhoc_table, 0, nullptr,
                                     &adhoc_epv, nullptr, 0};
RPC_SERVER_INTERFACE ifc5_server = {sizeof(RPC_SERVER_INTERFACE), EventRoutingIfc5_Id, {}, &ifc5_table, 0, nullptr,
                                    &ifc5_epv, nullptr, 0};

// The client side carries the same ids as the server side, which is how a call finds its
// interface, but no dispatch table, since nothing is called back through it.
RPC_CLIENT_INTERFACE ifc1_client = {sizeof(RPC_CLIENT_INTERFACE), EventRoutingIfc1_Id, {}, nullptr, 0, nullptr, 0,
                                    nullptr, 0};
RPC_CLIENT_INTERFACE link_client = {sizeof(RPC_CLIENT_INTERFACE), EndpointLinkIfc_Id, {}, nullptr, 0, nullptr, 0,
                                    nullptr, 0};
RPC_CLIENT_INTERFACE ifc3_client = {sizeof(RPC_CLIENT_INTERFACE), EventRoutingIfc3_Id, {}, nullptr, 0, nullptr, 0,
                                    nullptr, 0};
RPC_CLIENT_INTERFACE adhoc_client = {sizeof(RPC_CLIENT_INTERFACE), AdHocEventIfc_Id, {}, nullptr, 0, nullptr, 0,
                                     nullptr, 0};
RPC_CLIENT_INTERFACE ifc5_client = {sizeof(RPC_CLIENT_INTERFACE), EventRoutingIfc5_Id, {}, nullptr, 0, nullptr, 0,
                                    nullptr, 0};

RPC_IF_HANDLE client_if_of(SecureContextIfc ifc) {
  switch (ifc) {
    case SecureContextIfc::Ifc3:
      return &ifc3_client;
    case SecureContextIfc::Ifc5:
      return &ifc5_client;
    default:
      // Interface 1 and any value not listed above end up here.
      return &ifc1_client;
  }
}

// A status as the thread's last error.
template <typename T>
T fail_with(RPC_STATUS status, T value) {
  // Lets a client function record the error and return its failure value in one expression.
  SetLastError(static_cast<DWORD>(status));
  return value;
}

}  // namespace

RPC_IF_HANDLE EventRoutingIfc1_ClientIfHandle() { return &ifc1_client; }
RPC_IF_HANDLE EndpointLinkIfc_ClientIfHandle() { return &link_client; }
RPC_IF_HANDLE EventRoutingIfc3_ClientIfHandle() { return &ifc3_client; }
RPC_IF_HANDLE AdHocEventIfc_ClientIfHandle() { return &adhoc_client; }
RPC_IF_HANDLE EventRoutingIfc5_ClientIfHandle() { return &ifc5_client; }
RPC_IF_HANDLE EventRoutingIfc1_ServerIfHandle() { return &ifc1_server; }
RPC_IF_HANDLE EndpointLinkIfc_ServerIfHandle() { return &link_server; }
RPC_IF_HANDLE EventRoutingIfc3_ServerIfHandle() { return &ifc3_server; }
RPC_IF_HANDLE AdHocEventIfc_ServerIfHandle() { return &adhoc_server; }
RPC_IF_HANDLE EventRoutingIfc5_ServerIfHandle() { return &ifc5_server; }

void* DefaultManagerEpv(RPC_IF_HANDLE serverInterface) {
  // Handles are compared by address, so only a server handle from this list finds its vector. A
  // client handle gives null, even for the same interface.
  for (RPC_SERVER_INTERFACE* ifc : {&ifc1_server, &link_server, &ifc3_server, &adhoc_server, &ifc5_server})
    if (serverInterface == ifc) return ifc->DefaultManagerEpv;
  return nullptr;
}

// Called by the runtime for a context that its client did not close. DisconnectImpl wants the
// address of a handle it may change, so it gets a local copy; there is no client left to send the
// result to.
void ConnectionContextRundown(void* context) {
  void* copy = context;
  impl::DisconnectImpl(&copy);
}

// --- client stubs --------------------------------------------------------------------------

void* CreateSecureContext(SecureContextIfc ifc, handle_t binding, const wchar_t* endpointId, ULONG cookie) {
  client_call call(binding, client_if_of(ifc), 0);
  call.in().put_wstring(endpointId);
  call.in().put_ulong(cookie);
  if (RPC_STATUS status = call.invoke(); status != RPC_S_OK) return fail_with<void*>(status, nullptr);
  void* context = nullptr;
  call.out().get_context(&context);
  if (RPC_STATUS status = call.finish(); status != RPC_S_OK) {
    // The reply turned out bad after a context had already been read from it. The caller will only
    // see null, so the client's handle has to be destroyed here or it would leak.
    if (context != nullptr) RpcSsDestroyClientContext(&context);
    return fail_with<void*>(status, nullptr);
  }
  // The last error is not set on this path, even though the server can answer a completed call
  // with a null context, as it does for an endpoint id that is too long.
  return context;
}

bool ConfirmSecureContext(handle_t binding, ULONG cookie) {
  client_call call(binding, &ifc1_client, 1);
  call.in().put_ulong(cookie);
  if (RPC_STATUS status = call.invoke(); status != RPC_S_OK) return fail_with(status, false);
  if (RPC_STATUS status = call.finish(); status != RPC_S_OK) return fail_with(status, false);
  return true;
}

bool Disconnect(SecureContextIfc ifc, void** context) {
  if (context == nullptr || *context == nullptr) return fail_with(RPC_X_SS_IN_NULL_CONTEXT, false);
  // Goes out over the binding of the context itself, so the caller needs no binding handle. The
  // interface must be the one the context was created on, since it decides both the procedure
  // number and the vector used by the server.
  client_call call = client_call::on_context(*context, client_if_of(ifc), ifc == SecureContextIfc::Ifc1 ? 2 : 1);
  call.in().put_context(*context, true);
  if (RPC_STATUS status = call.invoke(); status != RPC_S_OK) return fail_with(status, false);
  // Replaces the caller's handle with the one from the reply. If invoke() fails, the handle is
  // left as it was and still belongs to the caller.
  call.out().get_context(context);
  if (RPC_STATUS status = call.finish(); status != RPC_S_OK) return fail_with(status, false);
  return true;
}

// Returns the server's result, or `failure` when the call itself did not work, in which case the
// last error holds the RPC status. The signed result keeps its bits in the cast: -2147467259 from
// the server comes out as 0x80004005.
ULONG AskForResending(void* context, const char* fullPath, const wchar_t* peerName, ULONG peerSession) {
  constexpr ULONG failure = 0x80004005;
  if (context == nullptr) return fail_with(RPC_X_SS_IN_NULL_CONTEXT, failure);
  client_call call = client_call::on_context(context, &ifc1_client, 5);
  auto& in = call.in();
  in.put_context(context);
  in.put_string(fullPath);
  in.put_wstring(peerName);
  in.put_ulong(0);  // the peer kind is always passed as 0
  in.put_ulong(peerSession);
  if (RPC_STATUS status = call.invoke(); status != RPC_S_OK) return fail_with(status, failure);
  LONG result = 0;
  call.out().get_long(result);
  if (RPC_STATUS status = call.finish(); status != RPC_S_OK) return fail_with(status, failure);
  return static_cast<ULONG>(result);
}

// The last error is the only sign of failure, and it is not cleared on success. A caller that
// wants to test it has to reset it first.
void ConnectToMe(handle_t binding, const wchar_t* endpointId) {
  client_call call(binding, &link_client, 0);
  call.in().put_wstring(endpointId);
  if (RPC_STATUS status = call.invoke(); status != RPC_S_OK) {
    SetLastError(static_cast<DWORD>(status));
    return;
  }
  if (RPC_STATUS status = call.finish(); status != RPC_S_OK) SetLastError(static_cast<DWORD>(status));
}

// Request and reply are both empty, so true means just that the round trip worked.
bool Ping(handle_t binding) {
  client_call call(binding, &link_client, 1);
  if (RPC_STATUS status = call.invoke(); status != RPC_S_OK) return fail_with(status, false);
  if (RPC_STATUS status = call.finish(); status != RPC_S_OK) return fail_with(status, false);
  return true;
}

namespace {
// The event procedures' [in] arguments after the context (or binding).
void put_event_in(arg_writer& in, const char* path, const wire_data& data, const wire_data& params) {
  in.put_string(path);
  put_data(in, data);
  in.put_bytes(params.data, params.length);
}

// Counterpart of snowball_in::read. Of the new triples only the length is sent, because their type
// name and data are pure outputs; a null pointer sends 0.
void put_snowball_in(arg_writer& in, const char* path, const wire_data& data, const wire_data& currentOut,
                     const wire_out_data* newOut, const wire_data& currentError, const wire_out_data* newError,
                     const wire_data& params) {
  in.put_string(path);
  put_data(in, data);
  put_data(in, currentOut);
  in.put_ulong(newOut != nullptr ? newOut->length : 0);
  put_data(in, currentError);
  in.put_ulong(newError != nullptr ? newError->length : 0);
  in.put_bytes(params.data, params.length);
}

// Counterpart of request_in::read. A caller's `out->length` of 64 reaches the server routine as
// the starting value of its length; a null `out` reaches it as 0.
void put_request_in(arg_writer& in, const char* path, const wire_data& data, const wire_out_data* out,
                    const wire_out_data* error, const wire_data& params) {
  in.put_string(path);
  put_data(in, data);
  in.put_ulong(out != nullptr ? out->length : 0);
  in.put_ulong(error != nullptr ? error->length : 0);
  in.put_bytes(params.data, params.length);
}

// Reads a request's or snowball's reply: the two [out] triples, handed to `out` and
// `error`, and the result, set only when the whole reply reads well.
RPC_STATUS read_outs(arg_reader& reader, wire_out_data* out, wire_out_data* error, LONG& result) {
  wire_out_data a, b;
  LONG r = 0;
  get_out(reader, a);
  get_out(reader, b);
  // Read before deliver_outs, because that function calls finish() and so closes the reply. This
  // is also why the callers do not finish the call themselves.
  reader.get_long(r);
  if (RPC_STATUS status = deliver_outs(reader, a, b, out, error); status != RPC_S_OK) return status;
  result = r;
  return RPC_S_OK;
}

// Reads two [out] triples and the result inside RpcAsyncCompleteCall.
client_call::unmarshal_fn unmarshal_outs(wire_out_data* out, wire_out_data* error) {
  // Captures the caller's pointers, not the triples. `out` and `error` must stay valid from the
  // start of the call until RpcAsyncCompleteCall has returned, and hold no result before that.
  return [out, error](arg_reader& reader, void* reply) -> RPC_STATUS {
    LONG r = 0;
    if (RPC_STATUS status = read_outs(reader, out, error, r); status != RPC_S_OK) return status;
    // `reply` is the pointer given to RpcAsyncCompleteCall and must refer to a LONG. With null the
    // result is dropped, but the triples have already been handed over and still need freeing.
    if (reply != nullptr) *static_cast<LONG*>(reply) = r;
    return RPC_S_OK;
  };
}

client_call::unmarshal_fn unmarshal_result() {
  return [](arg_reader& reader, void* reply) -> RPC_STATUS {
    LONG r = 0;
    reader.get_long(r);
    if (!reader.finish()) return reader.status();
    if (reply != nullptr) *static_cast<LONG*>(reply) = r;
    return RPC_S_OK;
  };
}
}  // namespace

// The return value tells whether the call worked, `*result` what the server made of the event.
// `result` must not be null and is written only on success. Unlike the functions above, this one
// and those below leave the last error alone.
RPC_STATUS CallSendEvent1(void* context, const char* path, const wire_data& data, const wire_data& params,
                          LONG* result) {
  if (context == nullptr) return RPC_X_SS_IN_NULL_CONTEXT;
  client_call call = client_call::on_context(context, &ifc1_client, 3);
  call.in().put_context(context);
  put_event_in(call.in(), path, data, params);
  if (RPC_STATUS status = call.invoke(); status != RPC_S_OK) return status;
  LONG r = 0;
  call.out().get_long(r);
  if (RPC_STATUS status = call.finish(); status != RPC_S_OK) return status;
  *result = r;
  return RPC_S_OK;
}

// On success the caller owns the blocks in `out` and `error` and frees them from the process heap.
// On failure neither triple nor `*result` is changed.
RPC_STATUS CallSendRequest1(void* context, const char* path, const wire_data& data, wire_out_data* out,
                            wire_out_data* error, const wire_data& params, LONG* result) {
  if (context == nullptr) return RPC_X_SS_IN_NULL_CONTEXT;
  client_call call = client_call::on_context(context, &ifc1_client, 4);
  call.in().put_context(context);
  put_request_in(call.in(), path, data, out, error, params);
  if (RPC_STATUS status = call.invoke(); status != RPC_S_OK) return status;
  return read_outs(call.out(), out, error, *result);
}

// The current output and error are only read; the new ones come back in separate triples under the
// same ownership rules as for CallSendRequest1.
RPC_STATUS CallSendSnowball3(void* context, const char* path, const wire_data& data, const wire_data& currentOut,
                             wire_out_data* newOut, const wire_data& currentError, wire_out_data* newError,
                             const wire_data& params, LONG* result) {
  if (context == nullptr) return RPC_X_SS_IN_NULL_CONTEXT;
  client_call call = client_call::on_context(context, &ifc3_client, 2);
  call.in().put_context(context);
  put_snowball_in(call.in(), path, data, currentOut, newOut, currentError, newError, params);
  if (RPC_STATUS status = call.invoke(); status != RPC_S_OK) return status;
  return read_outs(call.out(), newOut, newError, *result);
}

// RPC_S_OK only says that the call was started. The empty reply is checked when the caller
// completes the call through `state`.
RPC_STATUS StartSendAdHocEvent(PRPC_ASYNC_STATE state, handle_t binding, const char* path, const wire_data& data,
                               const wire_data& params) {
  client_call call(binding, &adhoc_client, 0);
  put_event_in(call.in(), path, data, params);
  return call.start_async(state, [](arg_reader& reader, void*) -> RPC_STATUS {
    return reader.finish() ? RPC_S_OK : reader.status();
  });
}

// Reports a null context at once, without starting a call, so there is nothing to complete in that
// case. The server's LONG arrives through the reply pointer at completion.
RPC_STATUS StartSendEvent5(PRPC_ASYNC_STATE state, void* context, const char* path, const wire_data& data,
                           const wire_data& params) {
  if (context == nullptr) return RPC_X_SS_IN_NULL_CONTEXT;
  client_call call = client_call::on_context(context, &ifc5_client, 2);
  call.in().put_context(context);
  put_event_in(call.in(), path, data, params);
  return call.start_async(state, unmarshal_result());
}

// The lengths in `out` and `error` are read now, as input, and the triples are overwritten at
// completion. The caller must keep both alive in between.
RPC_STATUS StartSendRequest5(PRPC_ASYNC_STATE state, void* context, const char* path, const wire_data& data,
                             wire_out_data* out, wire_out_data* error, const wire_data& params) {
  if (context == nullptr) return RPC_X_SS_IN_NULL_CONTEXT;
  client_call call = client_call::on_context(context, &ifc5_client, 3);
  call.in().put_context(context);
  put_request_in(call.in(), path, data, out, error, params);
  return call.start_async(state, unmarshal_outs(out, error));
}

RPC_STATUS StartSendSnowball5(PRPC_ASYNC_STATE state, void* context, const char* path, const wire_data& data,
                              const wire_data& currentOut, wire_out_data* newOut, const wire_data& currentError,
                              wire_out_data* newError, const wire_data& params) {
  if (context == nullptr) return RPC_X_SS_IN_NULL_CONTEXT;
  client_call call = client_call::on_context(context, &ifc5_client, 4);
  call.in().put_context(context);
  put_snowball_in(call.in(), path, data, currentOut, newOut, currentError, newError, params);
  return call.start_async(state, unmarshal_outs(newOut, newError));
}

// Number 5 takes a binding, so there is no context to check. The default server routine answers
// with status_not_implemented and empty triples: starting and completing the call can both succeed
// while the LONG result reports the refusal.
RPC_STATUS StartSendRequestWithoutContext5(PRPC_ASYNC_STATE state, handle_t binding, const char* path,
                                           const wire_data& data, wire_out_data* out, wire_out_data* error,
                                           const wire_data& params) {
  client_call call(binding, &ifc5_client, 5);
  put_request_in(call.in(), path, data, out, error, params);
  return call.start_async(state, unmarshal_outs(out, error));
}

}  // namespace kvn::event_routing::rpc
