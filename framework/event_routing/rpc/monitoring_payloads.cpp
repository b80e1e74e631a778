/*
 * Registers the argument and answer tuples of the monitoring requests with the serialization layer
 * in one call, keeping no state here, since the registrations belong to the process.
 */
#include "framework/event_routing/rpc/monitoring_payloads.h"

#include "framework/serialization/type_registration.h"

namespace kvn::event_routing::rpc {

void RegisterMonitoringPayloadTypes() {
  kvn::serialization::RegisterTypeForProcess<monitoring_request_args, 1>();
  kvn::serialization::RegisterTypeForProcess<monitoring_channel_args, 1>();
  kvn::serialization::RegisterTypeForProcess<monitoring_request_answer, 1>();
  kvn::serialization::RegisterTypeForProcess<monitoring_channel_answer, 1>();
}

}  // namespace kvn::event_routing::rpc
