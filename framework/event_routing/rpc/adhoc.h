// Ad-hoc events and endpoint discovery: every endpoint entered in the local endpoint
// mapper under the ad-hoc interface, and the connectionless asynchronous ad-hoc call
// to each of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/event_routing/rpc/endpoint_descr.h"
#include "platform/rpc/rpc.h"

namespace kvn::serialization {
class IDataHolder;
}
namespace kvn::tasklib {
class task_container;
}

namespace kvn::event_routing::rpc {

// Calls `callback` for every element the endpoint mapper lists under the ad-hoc
// interface: {the endpoint read from its binding, Plain, its object UUID} for session 0.
// The enumeration is ended also when the callback throws.
void ForEachAdHocEndpoint(const std::function<void(const full_endpoint_descr&)>& callback);

// Starts the ad-hoc call on one binding (time-out 300 s, kept in `calls`); always 0.
std::uint32_t SendAdHocEvent(handle_t binding, const std::string& path, const std::string& typeName,
                             const std::uint8_t* data, std::uint32_t length, const std::uint8_t* params,
                             std::uint32_t paramsLength, const std::shared_ptr<kvn::tasklib::task_container>& calls);

// One endpoint: data that is not serializable is not sent; a null data pointer with a
// length throws "kvn::event_routing::rpc::ToBytePtr: Invalid serialized data".
void BroadcastAdHocEventTo(const std::string& path, const std::shared_ptr<kvn::serialization::IDataHolder>& data,
                           const std::vector<std::uint8_t>& params,
                           const std::shared_ptr<kvn::tasklib::task_container>& calls, handle_t binding);

// The byte pointer of a block: a static empty buffer for an empty one, never null.
const std::uint8_t* ToBytePtr(const std::uint8_t* data, std::size_t size);

}  // namespace kvn::event_routing::rpc
