#include <google/protobuf/message_lite.h>

#include <atomic>

#include "framework/core/at_exit_actions.h"
#include "framework/core/static_init.h"
#include "framework/gpb/gpb.h"

namespace kvn::gpb {
namespace {

std::atomic<bool> shutdown_registered{false};

// Registers the library's shutdown as a late at-exit action, after everything that
// might still serialize a message has gone. Repeated shutdowns are harmless.
struct protobuf_shutdown_initializer {
  protobuf_shutdown_initializer() {
    kvn::lifetime::impl::at_exit_actions::add(kvn::lifetime::create_at_exit_action_node(
        protobuf_shutdown_longevity, [] { google::protobuf::ShutdownProtobufLibrary(); }));
    shutdown_registered.store(true);
    kvn::static_init::record(kvn::static_init::order::protobuf_shutdown);
  }
};

protobuf_shutdown_initializer initializer __attribute__((init_priority(kvn::static_init::order::protobuf_shutdown)));

}  // namespace

bool protobuf_shutdown_registered() noexcept { return shutdown_registered.load(); }

}  // namespace kvn::gpb

// Referenced by the link options of the library so that the initializer above is
// linked into every image that links the messages.
extern "C" void kvn_gpb_static_init() {}
