// The payload of the local events "event_routing.rpc.ask_to_resend_to_me.succeeded"
// and ".failed", which report the outcome of asking a peer to resend to this
// endpoint. Type name "struct kvn::event_routing::rpc::event::ask_to_resend_to_me_result".
//
// Binary form: the two endpoint ids (u32 count of UTF-16 units and the units
// each), the full path (u32 byte count and the bytes) and the result (4 bytes).
// JSON form: {"this_endpoint_connection_str", "other_endpoint_connection_str",
// "path_mask", "result" (unsigned 32-bit)}.
#pragma once

#include <cstdint>
#include <string>

#include "framework/serialization/record.h"

namespace kvn::event_routing::rpc::event {

struct ask_to_resend_to_me_result {
  // The asking endpoint's own id.
  std::wstring this_endpoint_connection_str;
  // The id of the peer that was asked.
  std::wstring other_endpoint_connection_str;
  // The full path asked for, bracket included.
  std::string path_mask;
  // 0 when subscribed; otherwise the asking call's code (1722: no secure context).
  std::uint32_t result = 0;
};

// Registers the type with the binary serialization and JSON conversion modules
// once per process, however many threads ask at the same moment.
void RegisterAskToResendToMeResultType();

// The local events "event_routing.rpc.ask_to_resend_to_me.succeeded" (result 0) and
// ".failed" (result = code), with "target_session" -3: they never leave the process.
void BroadcastAskToResendToMeSucceeded(const std::wstring& ownId, const std::wstring& peerId,
                                       const std::string& fullPath);
void BroadcastAskToResendToMeFailed(const std::wstring& ownId, const std::wstring& peerId, const std::string& fullPath,
                                    std::uint32_t code);

}  // namespace kvn::event_routing::rpc::event

template <>
struct kvn::serialization::record_traits<kvn::event_routing::rpc::event::ask_to_resend_to_me_result> {
  using T = kvn::event_routing::rpc::event::ask_to_resend_to_me_result;
  static constexpr const char* type_name = "struct kvn::event_routing::rpc::event::ask_to_resend_to_me_result";
  static constexpr auto fields =
      std::make_tuple(field("this_endpoint_connection_str", &T::this_endpoint_connection_str),
                      field("other_endpoint_connection_str", &T::other_endpoint_connection_str),
                      field("path_mask", &T::path_mask), field("result", &T::result));
};
