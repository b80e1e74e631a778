// The packet-responder schema's generated messages (full runtime), package
// com.korvane.packetresponder.proto.
#pragma once

#include "kvn/framework/gpb/packet_responder/PacketResponder.pb.h"

namespace kvn::gpb::packet_responder {

namespace proto = ::com::korvane::packetresponder::proto;

// The name under which the schema is registered with the runtime.
inline constexpr const char* schema_file_name = "kvn/framework/gpb/packet_responder/PacketResponder.proto";

}  // namespace kvn::gpb::packet_responder
