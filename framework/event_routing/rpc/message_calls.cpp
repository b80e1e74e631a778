#include "framework/event_routing/rpc/message_calls.h"

#include <limits>
#include <memory>

#include "framework/core/exceptions.h"
#include "framework/event_routing/rpc/adhoc.h"
#include "framework/event_routing/rpc/async_call.h"
#include "framework/event_routing/rpc/connection_context.h"
#include "framework/event_routing/rpc/receive.h"
#include "framework/event_routing/rpc/remote_exception.h"
#include "framework/serialization/data.h"
#include "framework/tasklib/task_container.h"
#include "platform/system/heap.h"

namespace kvn::event_routing::rpc {
namespace {

const std::uint8_t empty_buffer[1] = {0};
constexpr DWORD status_timed_out = 1460;
constexpr DWORD e_fail = 0x80004005;
constexpr DWORD e_nointerface = 0x80004002;

// The replies the server routines give are 0, 1, 641 and HRESULTs; anything else the
// completion hands back is a status of the runtime.
bool IsRuntimeFailure(DWORD value) {
  return value != 0 && value != 1 && value != 641 && value != status_timed_out && static_cast<LONG>(value) > 0;
}

template <typename Call>
DWORD GuardedCall(const char* function, Call&& call) {
  DWORD result = 0;
  DWORD failure = 0;
  if (!kvn::platform::guarded([&] { result = call(); }, &kvn::platform::execute_handler_filter,
                              [&](DWORD code) { failure = code; }))
    RpcCallFailed(function, failure);
  return result;
}

struct out_blocks {
  wire_out_data out;
  wire_out_data error;
  ~out_blocks() {
    for (wire_out_data* o : {&out, &error}) {
      if (o->typeName != nullptr) HeapFree(GetProcessHeap(), 0, o->typeName);
      if (o->data != nullptr) HeapFree(GetProcessHeap(), 0, o->data);
      o->typeName = nullptr;
      o->data = nullptr;
    }
  }
};

struct outgoing {
  std::string typeName;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  explicit outgoing(const DataHolderPtr& holder) {
    const kvn::serialization::IData* value = holder ? holder->GetData() : nullptr;
    if (value == nullptr) {
      bytes = empty_buffer;
      return;
    }
    typeName = value->GetTypeName();
    value->GetSerializedData(bytes, size);
    bytes = ToBytePtr(bytes, size);
  }
  wire_data wire() const { return {typeName.c_str(), bytes, static_cast<ULONG>(size)}; }
};

bool NotSerializable(const DataHolderPtr& holder) {
  const kvn::serialization::IData* value = holder ? holder->GetData() : nullptr;
  return value != nullptr && !value->IsSerializable();
}

// Waits for the completion task, which ends by itself when the call completes or
// its limit passed (the call is then cancelled abortively and completed).
DWORD Finish(const async_call_result& started) {
  if (started.first != 0) return started.first;
  started.second.wait(std::numeric_limits<std::int64_t>::max());
  try {
    return started.second.get();
  } catch (const std::exception&) {
    // The completion task was cancelled before it ran (the endpoint is shutting down):
    // the call is completed when the task goes.
    return RPC_S_CALL_CANCELLED;
  }
}

// What a request or snowball call returned: on success the answer and error are
// rebuilt from the returned blocks (both or neither), on E_FAIL the peer's exception is
// rebuilt and thrown; blocks that cannot be rebuilt count as E_NOINTERFACE. A timeout
// and any other failure code are thrown; `kind` and `lowerKind` name the message in
// the errors. Returns the call's result (0 when the message was handled).
DWORD TakeResult(DWORD result, const out_blocks& blocks, const char* kind, const char* lowerKind,
                 const std::wstring& targetName, const std::string& path, MutableDataHolderPtr& answer,
                 MutableDataHolderPtr& error) {
  MutableDataHolderPtr remoteError;
  if (result == 0) {
    MutableDataHolderPtr newAnswer, newError;
    if (DataFromBlob(blocks.out.typeName, blocks.out.data, blocks.out.length, true, newAnswer) &&
        DataFromBlob(blocks.error.typeName, blocks.error.data, blocks.error.length, true, newError)) {
      answer = std::move(newAnswer);
      error = std::move(newError);
    } else {
      result = e_nointerface;
    }
  } else if (result == e_fail) {
    if (!DataFromBlob(blocks.error.typeName, blocks.error.data, blocks.error.length, true, remoteError))
      result = e_nointerface;
  }
  if (result == e_fail) throw remote_exception_data_exception(remoteError);
  if (result == status_timed_out) throw send_timed_out(kind, path, targetName);
  if (static_cast<LONG>(result) < 0)
    throw kvn::exceptions::error(static_cast<int>(result),
                                 "Sending of " + path + " " + lowerKind + " by RPC failed.");
  return result;
}

}  // namespace


DWORD RpcCallBinding::Request(const std::string& path, const wire_data& data, wire_out_data* out,
                              wire_out_data* error, const wire_data& params) const {
  if (context->context5 != nullptr) {
    const DWORD value =
        Finish(CallSendRequest(context->context5, path, data, out, error, params, container, timeout));
    if (IsRuntimeFailure(value)) RaiseRpcException(value);
    return value;
  }
  LONG result = 0;
  // No limit of its own: the runtime's call limit and the peer's death bound it.
  const RPC_STATUS status = CallSendRequest1(context->context1, path.c_str(), data, out, error, params, &result);
  if (status != RPC_S_OK) RaiseRpcException(status);
  return static_cast<DWORD>(result);
}

DWORD RpcCallBinding::Snowball(const std::string& path, const wire_data& data, const wire_data& currentOut,
                               wire_out_data* newOut, const wire_data& currentError, wire_out_data* newError,
                               const wire_data& params) const {
  if (context->context5 != nullptr) {
    const DWORD value = Finish(CallSendSnowball(context->context5, path, data, currentOut, newOut, currentError,
                                                newError, params, container, timeout));
    if (IsRuntimeFailure(value)) RaiseRpcException(value);
    return value;
  }
  LONG result = 0;
  // No limit of its own: the runtime's call limit and the peer's death bound it.
  const RPC_STATUS status = CallSendSnowball3(context->context3, path.c_str(), data, currentOut, newOut,
                                              currentError, newError, params, &result);
  if (status != RPC_S_OK) RaiseRpcException(status);
  return static_cast<DWORD>(result);
}

bool SendRequestByRpc(const std::wstring& targetName, const std::string& path, const DataHolderPtr& input,
                      MutableDataHolderPtr& answer, MutableDataHolderPtr& error,
                      const std::vector<std::uint8_t>& params, const RpcCallBinding& binding) {
  if (NotSerializable(input)) return false;
  outgoing in(input);
  const wire_data paramsWire{"", params.empty() ? empty_buffer : params.data(), static_cast<ULONG>(params.size())};
  // The reply blocks are on the heap rather than in this frame: a reply written after
  // the call was given up (a time-out leaves by an exception) would land in freed
  // memory, which the address sanitizer reports, and never in a frame of a later call.
  const auto blocks = std::make_unique<out_blocks>();
  const DWORD result = GuardedCall("kvn::event_routing::rpc::CallRequestRoutingSafe", [&] {
    return binding.Request(path, in.wire(), &blocks->out, &blocks->error, paramsWire);
  });
  return TakeResult(result, *blocks, "Request", "request", targetName, path, answer, error) == 0;
}

void SendSnowballByRpc(const std::wstring& targetName, const std::string& path, const DataHolderPtr& input,
                       MutableDataHolderPtr& answer, MutableDataHolderPtr& error,
                       const std::vector<std::uint8_t>& params, const RpcCallBinding& binding) {
  if (NotSerializable(input) || NotSerializable(answer) || NotSerializable(error)) return;
  outgoing in(input), currentOut(answer), currentError(error);
  const wire_data paramsWire{"", params.empty() ? empty_buffer : params.data(), static_cast<ULONG>(params.size())};
  const auto blocks = std::make_unique<out_blocks>();  // on the heap, as for a request
  const DWORD result = GuardedCall("kvn::event_routing::rpc::CallSnowballRoutingSafe", [&] {
    return binding.Snowball(path, in.wire(), currentOut.wire(), &blocks->out, currentError.wire(), &blocks->error,
                            paramsWire);
  });
  TakeResult(result, *blocks, "Snowball", "snowball", targetName, path, answer, error);
}

}  // namespace kvn::event_routing::rpc
