#include "framework/event_routing/rpc/resend_result.h"

#include "framework/serialization/type_registration.h"

namespace kvn::event_routing::rpc::event {

void RegisterAskToResendToMeResultType() {
  kvn::serialization::RegisterTypeForProcess<ask_to_resend_to_me_result, 1>();
}

}  // namespace kvn::event_routing::rpc::event
