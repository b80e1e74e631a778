// The kit for hand-written RPC stubs: a typed writer and reader of arguments in the
// runtime's wire form (platform/rpc/rpc.h describes it), the client call and the server
// call. There are no format strings: each stub writes and reads its arguments in the
// procedure's order with the typed functions below.
//
// Errors are sticky: the first argument that can't be written or read sets the status
// (RPC_X_BAD_STUB_DATA for data that doesn't fit the shape, RPC_X_NULL_REF_POINTER,
// RPC_X_SS_IN_NULL_CONTEXT, RPC_X_SS_CONTEXT_MISMATCH, ERROR_OUTOFMEMORY, ...), every
// later call does nothing and returns false, and outputs keep their zero values.
// A reader's finish() also requires that the whole payload was read.
//
// Server side: strings and byte arrays read from a request point into the call's own
// storage, valid until the call ends (for an asynchronous procedure: until it is
// completed). Client side: [out] strings and byte arrays are allocated from the process
// heap with zero fill (HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, ...)), to be freed
// by the caller with HeapFree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/rpc/rpc.h"

namespace kvn::platform::rpc {

namespace detail {
struct client_call_state;
struct server_call_state;
struct context_record;
}  // namespace detail

// The rundown routine of a context-handle type: called with the server's value once the
// handle's association has ended (or its interface was unregistered with rundown).
using context_rundown = void (*)(void* value);

// A server-side context handle argument: what the stub passes to the manager routine is
// `value` (or &value for [in, out]); the runtime fills the rest.
struct server_context {
  void* value = nullptr;
  std::uint8_t token[16] = {};
  std::shared_ptr<detail::context_record> record;
};

class arg_writer {
 public:
  arg_writer() = default;
  arg_writer(const arg_writer&) = delete;
  arg_writer& operator=(const arg_writer&) = delete;

  bool put_small(signed char v) { return put_raw(&v, 1); }
  bool put_byte(std::uint8_t v) { return put_raw(&v, 1); }
  bool put_short(std::int16_t v) { return put_raw(&v, 2); }
  bool put_ushort(std::uint16_t v) { return put_raw(&v, 2); }
  bool put_long(LONG v) { return put_raw(&v, 4); }
  bool put_ulong(ULONG v) { return put_raw(&v, 4); }
  bool put_hyper(std::int64_t v) { return put_raw(&v, 8); }
  bool put_uhyper(std::uint64_t v) { return put_raw(&v, 8); }
  bool put_uuid(const UUID& v);
  // [in, string]: null is RPC_X_NULL_REF_POINTER.
  bool put_wstring(const wchar_t* text);
  bool put_string(const char* text);
  // [in, unique, string]: null allowed.
  bool put_unique_wstring(const wchar_t* text);
  bool put_unique_string(const char* text);
  // [size_is(size)] byte array (unique): null with size 0 allowed; null with a size is
  // RPC_X_NULL_REF_POINTER.
  bool put_bytes(const void* data, ULONG size);
  // Client: an [in] or [in, out] context handle (null: RPC_X_SS_IN_NULL_CONTEXT for
  // [in]; allowed for [in, out] with null_allowed).
  bool put_context(void* client_context, bool null_allowed = false);
  // Server: an [out], [in, out] or returned context handle. A null value ends the handle
  // (no rundown); a new value gets a token of this call's association and interface.
  bool put_context(server_context& context, context_rundown rundown);

  RPC_STATUS status() const { return status_; }
  bool ok() const { return status_ == RPC_S_OK; }
  void set_error(RPC_STATUS status) {
    if (status_ == RPC_S_OK) status_ = status;
  }

  // The payload written so far (the runtime prepends the frame header).
  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }

 private:
  friend struct detail::client_call_state;
  friend struct detail::server_call_state;
  bool put_raw(const void* data, std::size_t size);
  bool room(std::size_t more);

  std::string bytes_;
  RPC_STATUS status_ = RPC_S_OK;
  detail::client_call_state* client_ = nullptr;  // set for a client's [in] arguments
  detail::server_call_state* server_ = nullptr;  // set for a server's reply
};

class arg_reader {
 public:
  arg_reader() = default;
  arg_reader(const arg_reader&) = delete;
  arg_reader& operator=(const arg_reader&) = delete;

  bool get_small(signed char& v) { return get_raw(&v, 1); }
  bool get_byte(std::uint8_t& v) { return get_raw(&v, 1); }
  bool get_short(std::int16_t& v) { return get_raw(&v, 2); }
  bool get_ushort(std::uint16_t& v) { return get_raw(&v, 2); }
  bool get_long(LONG& v) { return get_raw(&v, 4); }
  bool get_ulong(ULONG& v) { return get_raw(&v, 4); }
  bool get_hyper(std::int64_t& v) { return get_raw(&v, 8); }
  bool get_uhyper(std::uint64_t& v) { return get_raw(&v, 8); }
  bool get_uuid(UUID& v);

  // Server side, [in] arguments; the pointers stay valid for the call.
  bool get_wstring(const wchar_t*& text);
  bool get_string(const char*& text);
  bool get_unique_wstring(const wchar_t*& text);
  bool get_unique_string(const char*& text);
  // A byte array: null when the client sent a null pointer, else a pointer to `size`
  // bytes (not null also for size 0).
  bool get_bytes(const std::uint8_t*& data, ULONG& size);
  // [in] context handle: refused when null (RPC_X_SS_IN_NULL_CONTEXT), when the
  // association never issued it or it has ended (RPC_X_SS_CONTEXT_MISMATCH), or when
  // another interface issued it (RPC_X_SS_CONTEXT_MISMATCH).
  bool get_context(server_context& context);
  // [in, out] context handle: null allowed (value null).
  bool get_context_inout(server_context& context);

  // Client side, [out] arguments, allocated from the process heap (zero-filled).
  // Strings: *text is a new heap string (for a null string from the server: null).
  bool get_out_string(char** text);
  bool get_out_wstring(wchar_t** text);
  // Byte array: *data a new heap block of *size bytes (null when the server sent null).
  bool get_out_bytes(std::uint8_t** data, ULONG* size);
  // [out] or [in, out] context handle: a null token ends *client_context (and sets it
  // to null); another token gives a handle bound to this call's association.
  bool get_context(void** client_context);

  // True when no error occurred and every byte was read; otherwise sets
  // RPC_X_BAD_STUB_DATA (when nothing else was set) and, on a server, fails the call.
  bool finish();
  RPC_STATUS status() const { return status_; }
  bool ok() const { return status_ == RPC_S_OK; }
  void set_error(RPC_STATUS status);

  // Reads over `size` bytes at `data` (kept by the caller).
  void reset(const void* data, std::size_t size) {
    data_ = static_cast<const std::uint8_t*>(data);
    size_ = size;
    pos_ = 0;
    status_ = RPC_S_OK;
  }
  std::size_t remaining() const { return size_ - pos_; }

 private:
  friend struct detail::client_call_state;
  friend struct detail::server_call_state;
  bool get_raw(void* out, std::size_t size);
  bool need(std::size_t size);
  bool get_count(std::uint32_t& count, std::size_t unit);

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  RPC_STATUS status_ = RPC_S_OK;
  detail::client_call_state* client_ = nullptr;
  detail::server_call_state* server_ = nullptr;
};

// One call from the client side.
class client_call {
 public:
  // A call through a client binding (explicit or implicit binding handle).
  client_call(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface, unsigned procnum);
  // A call whose binding is a client context handle's association (the procedure's
  // first argument is the context handle; write it with in().put_context as usual).
  static client_call on_context(void* context_handle, RPC_IF_HANDLE interface, unsigned procnum);
  ~client_call();
  client_call(client_call&&) noexcept;
  client_call& operator=(client_call&&) = delete;

  arg_writer& in();
  // Sends the request and waits for the reply (the call limit of the binding). Returns
  // the writer's error, a runtime failure or the server's fault status; RPC_S_OK when
  // the reply arrived, to be read from out().
  RPC_STATUS invoke();
  arg_reader& out();
  // After reading the reply: out().finish()'s status.
  RPC_STATUS finish();

  // Starts the call asynchronously. The state must be initialized
  // (RpcAsyncInitializeHandle); its notification is given when the call completes.
  // `unmarshal` runs inside the client's RpcAsyncCompleteCall on a successful reply:
  // it reads the [out] arguments and the result (to `reply`) and returns the status
  // RpcAsyncCompleteCall gives (usually reader.finish() ? 0 : reader.status()). Returns
  // RPC_S_OK when the call was started (the client_call may then be destroyed), else
  // the failure (no notification is given then).
  using unmarshal_fn = std::function<RPC_STATUS(arg_reader& out, void* reply)>;
  RPC_STATUS start_async(PRPC_ASYNC_STATE state, unmarshal_fn unmarshal);

 private:
  explicit client_call(std::unique_ptr<detail::client_call_state> state);
  std::unique_ptr<detail::client_call_state> state_;
};

// One call on the server side, given to the stub.
class server_call {
 public:
  arg_reader& in();
  arg_writer& out();
  // The manager vector selected for the call (the registration's, or the interface's
  // default vector).
  void* manager_epv() const;
  // The server binding handle of the call, for the manager routine's binding argument.
  RPC_BINDING_HANDLE binding() const;
  unsigned procnum() const;
  // Answers with a fault carrying `status` instead of the reply.
  void fail(RPC_STATUS status);

  // An asynchronous procedure: the call state to pass to the manager routine. The call
  // is answered when someone calls RpcAsyncCompleteCall(state, &reply) (from any
  // thread, before or after the stub returns): the runtime then calls marshal(&out,
  // reply) to write the [out] arguments and the result, and sends the reply.
  // RpcAsyncAbortCall(state, code) answers with a fault and calls marshal(nullptr,
  // nullptr) so that the stub can free what it allocated. The call's [in] data stays
  // valid until then.
  using marshal_fn = std::function<void(arg_writer* out, void* reply)>;
  PRPC_ASYNC_STATE begin_async(marshal_fn marshal);

  explicit server_call(detail::server_call_state& state) : state_(state) {}

 private:
  detail::server_call_state& state_;
};

}  // namespace kvn::platform::rpc
