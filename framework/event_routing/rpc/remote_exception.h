// Exceptions that cross processes and the errors of the RPC layer.
//
// When a request or snowball handler of another process throws, the exception
// comes back as a `remote_exception_data` record (type name, message, code and
// the chain of nested exceptions) in its binary form, and the sender rethrows it
// as `remote_exception`.
//
// Binary form of a record (type name "struct kvn::event_routing::remote_exception_data"):
// the outermost level's type name and message (each a u32 byte count and the
// bytes), its code (4 bytes, little-endian, signed); then for every nested level
// a byte 1 followed by that level's three fields; then a byte 0. Reading takes
// any non-zero flag byte as "a next level follows".
//
// Chains are capped at `remote_exception_data::max_levels` levels (the outermost
// included): a longer chain in a binary form is refused when it is read, and
// `FromException` cuts a longer chain of nested exceptions, ending the record
// with a level that says so, so that every record this process sends can be read
// by its peer. Copying, destroying and reading walk the chain iteratively, so
// even a chain built by hand never overflows the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "framework/core/exceptions.h"
#include "framework/log/log_location.h"
#include "framework/serialization/binary_form.h"
#include "framework/serialization/data.h"
#include "platform/base/win_types.h"
#include "platform/exceptions/guarded.h"

namespace kvn::event_routing {

struct remote_exception_data {
  // The most levels a record carries, the outermost included.
  static constexpr std::size_t max_levels = 64;

  // The name of the exception's dynamic type ("class kvn::exceptions::error").
  std::string exceptionType;
  // The exception's what() text.
  std::string message;
  // -1 in a fresh record; the framework code of a kvn exception; 0 for any other.
  std::int32_t code = -1;
  // The next level of the chain; empty at its end.
  std::unique_ptr<remote_exception_data> nested;

  remote_exception_data() = default;
  // Clones the whole chain.
  remote_exception_data(const remote_exception_data& other);
  remote_exception_data& operator=(const remote_exception_data& other);
  remote_exception_data(remote_exception_data&& other) noexcept = default;
  remote_exception_data& operator=(remote_exception_data&& other) noexcept = default;
  ~remote_exception_data();

  // The next level, created empty (code -1) when there is none.
  remote_exception_data& GetOrCreateNested();
  // For readers of a chain: counts the next level in `levels` (the levels read so far)
  // and gives it, created empty; throws "...: More than 64 levels of nested exceptions."
  // past `max_levels`.
  remote_exception_data& NestedLevelToRead(std::size_t& levels);
  // Removes every level below this one.
  void ResetNested() noexcept;
  // Levels in the chain, this one included.
  std::size_t Levels() const noexcept;
};

// Fills `record` from a caught exception: the dynamic type's name, the what()
// text and the code (a kvn exception's code, else 0). The chain of
// std::nested_exception follows level by level; it ends before an exception that
// does not derive from std::exception (an outermost record then keeps its
// earlier next level) and is cut at `max_levels` levels, the last of which then
// reads "The chain of nested exceptions was cut here.".
void FromException(remote_exception_data& record, const std::exception& exception);

// The text of the level that ends a cut chain.
inline constexpr const char* remote_exception_chain_cut_message = "The chain of nested exceptions was cut here.";

// A new holder of the record's type made through the binary serialization module
// (into `holder`) and its record for filling; the record's value becomes the
// object's only valid form. Null when the type is not registered or the module
// makes an object of another kind.
remote_exception_data* CreateRemoteExceptionData(std::shared_ptr<kvn::serialization::IDataHolder>& holder);

// The record held by `holder`, decoded first when needed; null for an empty
// holder or data of another type. Decoding errors propagate.
const remote_exception_data* RemoteExceptionDataPtr(const std::shared_ptr<const kvn::serialization::IDataHolder>& holder);

// The remote handler's exception, thrown on the sending side of a request or
// snowball: its message and code are the record's.
class remote_exception : public kvn::exceptions::error {
 public:
  // `kind` is "request" or "snowball"; the connection strings are the sending
  // and the target endpoint's.
  remote_exception(std::string kind, std::wstring senderConnectionString, std::wstring targetConnectionString,
                   std::string path, const remote_exception_data& data);

  const std::string& kind() const noexcept { return kind_; }
  const std::wstring& senderConnectionString() const noexcept { return senderConnectionString_; }
  const std::wstring& targetConnectionString() const noexcept { return targetConnectionString_; }
  const std::string& path() const noexcept { return path_; }
  const remote_exception_data& data() const noexcept { return data_; }

 private:
  std::string kind_;
  std::wstring senderConnectionString_;
  std::wstring targetConnectionString_;
  std::string path_;
  remote_exception_data data_;
};

// A request or snowball whose call ran out of time: "<kind> <path> sent to
// '<endpoint>' timed out.", code 1460 (ERROR_TIMEOUT).
class send_timed_out : public kvn::exceptions::error {
 public:
  send_timed_out(const std::string& kind, std::string path, std::wstring endpoint);

  const std::string& path() const noexcept { return path_; }
  const std::wstring& endpoint() const noexcept { return endpoint_; }

 private:
  std::string path_;
  std::wstring endpoint_;
};

namespace rpc {

// A call that failed in the RPC runtime: "Rpc call failed in <function> function.",
// the code being the runtime's status.
class rpc_call_failed : public kvn::exceptions::error {
 public:
  rpc_call_failed(const std::string& function, int code);
};

// The RPC module's second Initialize: "event_routing::rpc: Module has been already
// initialized", code -1.
class module_already_initialized : public kvn::exceptions::error {
 public:
  module_already_initialized();
};

// A call answered E_FAIL with an error output: carries the output's holder, in
// which the sender then looks for a remote_exception_data. No text of its own.
class remote_exception_data_exception : public std::exception {
 public:
  explicit remote_exception_data_exception(std::shared_ptr<kvn::serialization::IDataHolder> error)
      : error_(std::move(error)) {}
  const std::shared_ptr<kvn::serialization::IDataHolder>& error() const noexcept { return error_; }

 private:
  std::shared_ptr<kvn::serialization::IDataHolder> error_;
};

// Copies the holder's type name (NUL-terminated) and binary form into new
// zero-filled blocks of the process heap, for an RPC call's [out] parameters; the
// runtime frees them after sending. No holder (or a holder without data): a
// one-byte empty name, null data and length 0. False when a block can't be
// allocated (nothing is then handed out) or the binary form is longer than a
// 32-bit length; exceptions of the data's serialization propagate.
bool ToRpcOutBuffers(const std::shared_ptr<kvn::serialization::IDataHolder>& holder, char** typeName,
                     std::uint8_t** data, ULONG* length);

namespace detail {
// Test hook: the allocation ToRpcOutBuffers makes its blocks with (null restores
// HeapAlloc of the process heap with zero fill). Blocks are still freed with HeapFree.
using out_buffer_allocator = void* (*)(SIZE_T bytes);
void SetOutBufferAllocator(out_buffer_allocator allocator) noexcept;
}  // namespace detail

// Logs "<function>: RPC call failed with code <code>" at level 2, sets the
// thread's last error to the code and throws rpc_call_failed.
[[noreturn]] void RpcCallFailed(const char* function, DWORD code);

// Reports a failed status of the RPC runtime from a client stub as the runtime
// of a compiled stub does: raises it as a structured exception with the status as
// its code, for the caller's guard (CallEventRoutingSafe) to take.
[[noreturn]] void RaiseRpcException(DWORD status);

// Runs a client stub call (`call()`, whose result is returned) inside a
// structured-exception guard that takes every exception: one raised inside
// (RaiseRpcException, a fault) becomes RpcCallFailed with the function name
// "kvn::event_routing::rpc::CallEventRoutingSafe" and the exception's code. As
// with the guard of a compiled stub call, a C++ exception leaving the call is
// taken too (code 0xE06D7363, EXCEPTION_CPP_THROW).
template <typename Call>
auto CallEventRoutingSafe(Call&& call) -> decltype(call()) {
  using Result = decltype(call());
  DWORD failure = 0;
  if constexpr (std::is_void_v<Result>) {
    if (!kvn::platform::guarded([&] { call(); }, &kvn::platform::execute_handler_filter,
                                [&](DWORD code) { failure = code; }))
      RpcCallFailed("kvn::event_routing::rpc::CallEventRoutingSafe", failure);
  } else {
    Result result{};
    if (!kvn::platform::guarded([&] { result = call(); }, &kvn::platform::execute_handler_filter,
                                [&](DWORD code) { failure = code; }))
      RpcCallFailed("kvn::event_routing::rpc::CallEventRoutingSafe", failure);
    return result;
  }
}

// Logs a caught exception with a text formatted from `format` and its one
// argument: level 8 for kvn::exceptions::fatal, level 7 otherwise.
void LogCaughtException(const kvn::log::Location& location, const std::exception& exception, const char* format,
                        const std::string& argument) noexcept;

}  // namespace rpc
}  // namespace kvn::event_routing

namespace kvn::serialization {

template <>
struct type_name_traits<kvn::event_routing::remote_exception_data> {
  static constexpr const char* name = "struct kvn::event_routing::remote_exception_data";
};

template <>
struct binary_form_traits<kvn::event_routing::remote_exception_data> {
  static void write(out_stream_ifc& out, const kvn::event_routing::remote_exception_data& value);
  // Throws kvn::exceptions::error "kvn::event_routing::remote_exception_data: More
  // than 64 levels of nested exceptions." for a longer chain, the length and
  // missing-data errors of the binary form for a malformed one.
  static void read(in_stream_ifc& in, kvn::event_routing::remote_exception_data& value);
};

// The exception object of monitoring records (monitoring_records.cpp):
// {"exceptionType", "message", "code" (unsigned 32-bit: -1 is 4294967295),
// "nestedException" (the next level, or null at the innermost)}. Reading walks
// the levels iteratively and refuses more than 64 (the binary reader's error);
// "code" null or missing reads as -1; a null "nestedException" drops any next
// level the target held.
template <>
struct json_form_traits<kvn::event_routing::remote_exception_data> {
  static Json::Value to_json(const kvn::event_routing::remote_exception_data& value);
  static void from_json(const Json::Value& json, kvn::event_routing::remote_exception_data& value);
};

}  // namespace kvn::serialization
