// The layer's process start-up, run before the program's own static objects:
// fault handlers and the main thread's alternate signal stack.
#include "platform/signals.h"

extern "C" {
// Referenced by every program that links the layer (see platform/CMakeLists.txt),
// so that this start-up is always linked in.
void kvn_platform_process_start() {}
}

namespace {

__attribute__((constructor(101))) void start_process() {
  kvn::platform::install_fault_handlers();
}

}  // namespace
