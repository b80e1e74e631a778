#include "framework/core/singleton.h"
#include "framework/tasklib/atomic_shared_ptr.h"
#include "framework/tasklib/runnable.h"

namespace kvn::tasklib::detail {
namespace {

// Longevity 100000: the provider of a product module goes when that module is
// unloaded.
atomic_shared_ptr<hw_breakpoints_provider_ifc>& provider_slot() {
  static kvn::lifetime::basic_singleton<atomic_shared_ptr<hw_breakpoints_provider_ifc>,
                                        kvn::lifetime::const_longevity_traits<100000>>
      slot;
  return slot.get();
}

// The installed provider; none once exit processing destroyed the slot, so that
// a task destroyed late (on a pool thread, say) finds nothing to detach from.
std::shared_ptr<hw_breakpoints_provider_ifc> current_provider() noexcept {
  try {
    return provider_slot().load();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

void set_hw_breakpoints_provider(std::shared_ptr<hw_breakpoints_provider_ifc> provider) {
  provider_slot().store(std::move(provider));
}

bool hw_breakpoints_attach_thread(void* address) {
  auto provider = current_provider();
  return provider != nullptr && provider->attach(address, 8);
}

void hw_breakpoints_detach_thread(void* address) {
  if (auto provider = current_provider()) provider->detach(address);
}

}  // namespace kvn::tasklib::detail
