/*
 * Finds the local endpoints that offer the ad-hoc interface and starts asynchronous ad-hoc calls
 * on bindings. Discovery passes endpoint descriptions to a callback and keeps no binding open for
 * it. Sending takes a binding from the caller, turns the data holder into a type name and a byte
 * block, checks both blocks, and leaves the started call to the task container.
 */
#include "framework/event_routing/rpc/adhoc.h"

#include "framework/core/exceptions.h"
#include "framework/event_routing/rpc/async_call.h"
#include "framework/event_routing/rpc/remote_exception.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"
#include "framework/serialization/data.h"

namespace kvn::event_routing::rpc {
namespace {
constexpr std::int64_t adhoc_call_timeout_us = 300000000;  // 300 s
// One element because a zero-length array isn't valid C++; the byte only provides an address and
// goes with length 0.
const std::uint8_t empty_buffer[1] = {0};
}  // namespace

const std::uint8_t* ToBytePtr(const std::uint8_t* data, std::size_t size) {
  // The size is tested first, so a null pointer with size 0 is accepted, as an event without data
  // has it.
  if (size == 0) return empty_buffer;
  if (data == nullptr) throw kvn::exceptions::error("kvn::event_routing::rpc::ToBytePtr: Invalid serialized data");
  return data;
}

void ForEachAdHocEndpoint(const std::function<void(const full_endpoint_descr&)>& callback) {
  RPC_IF_ID id{};
  if (RpcIfInqId(AdHocEventIfc_ClientIfHandle(), &id) != RPC_S_OK) return;
  RPC_EP_INQ_HANDLE inquiry = nullptr;
  if (RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_MATCH_BY_IF, &id, RPC_C_VERS_ALL, nullptr, &inquiry) != RPC_S_OK) return;
  struct inquiry_end {
    RPC_EP_INQ_HANDLE& inquiry;
    // Set up only after the inquiry was opened, so the early returns above have nothing to end.
    ~inquiry_end() { RpcMgmtEpEltInqDone(&inquiry); }
  } end{inquiry};
  for (;;) {
    RPC_IF_ID elementId{};
    RPC_BINDING_HANDLE binding = nullptr;
    UUID object{};
    // 1772 ends the list; any other failure ends it too, unreported.
    if (RpcMgmtEpEltInqNextW(inquiry, &elementId, &binding, &object, nullptr) != RPC_S_OK) break;
    // Frees the binding at the end of each round, also when the callback throws. The callback gets
    // a description only, so it must make its own binding to call the endpoint.
    struct binding_free {
      RPC_BINDING_HANDLE& binding;
      ~binding_free() {
        if (binding != nullptr) RpcBindingFree(&binding);
      }
    } free{binding};
    endpoint_descr descr;
    descr.name = FullEndpointDescrFromBinding(binding).fullName;
    descr.kind = Plain;
    descr.objectUuid = object;
    callback(MakeFullEndpointDescr(descr, 0));
  }
}

std::uint32_t SendAdHocEvent(handle_t binding, const std::string& path, const std::string& typeName,
                             const std::uint8_t* data, std::uint32_t length, const std::uint8_t* params,
                             std::uint32_t paramsLength, const std::shared_ptr<kvn::tasklib::task_container>& calls) {
  wire_data wireData{typeName.c_str(), data, length};
  wire_data wireParams{"", params, paramsLength};
  // The call's outcome is not examined: the container keeps it until it completes,
  // fails or times out.
  CallSendAdHocEvent(RpcAsyncStateWithEvent(), binding, path, wireData, wireParams, calls,
                     kvn::threading::universal_timeout(adhoc_call_timeout_us));
  return 0;
}

void BroadcastAdHocEventTo(const std::string& path, const std::shared_ptr<kvn::serialization::IDataHolder>& data,
                           const std::vector<std::uint8_t>& params,
                           const std::shared_ptr<kvn::tasklib::task_container>& calls, handle_t binding) {
  kvn::serialization::IData* value = data ? data->GetData() : nullptr;
  // Differs from having no data at all: a null holder or null value still goes out, with an empty
  // type name and length 0.
  if (value != nullptr && !value->IsSerializable()) return;
  std::string typeName;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (value != nullptr) {
    typeName = value->GetTypeName();
    value->GetSerializedData(bytes, size);
  }
  // Must come before the casts to 32 bits below: 0xFFFFFFFF still fits, while 0x100000000 would be
  // cut to 0 and send an empty block.
  if (size > 0xFFFFFFFFu || params.size() > 0xFFFFFFFFu)
    throw kvn::exceptions::error("kvn::event_routing::rpc::BroadcastAdHocEventTo: data too large for an RPC call");
  // Both pointers are settled outside CallEventRoutingSafe, so an exception from ToBytePtr goes
  // straight to the caller.
  const std::uint8_t* dataPtr = ToBytePtr(bytes, size);
  const std::uint8_t* paramsPtr = ToBytePtr(params.data(), params.size());
  CallEventRoutingSafe([&] {
    SendAdHocEvent(binding, path, typeName, dataPtr, static_cast<std::uint32_t>(size), paramsPtr,
                   static_cast<std::uint32_t>(params.size()), calls);
  });
}

}  // namespace kvn::event_routing::rpc
