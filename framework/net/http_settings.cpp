/*
 * Gives each new settings object the values held by the process-wide slot at that moment, so a
 * later change of the slot reaches only objects constructed afterwards.
 */
#include "framework/net/http_settings.h"

#include "framework/core/singleton.h"

namespace kvn::net {

HttpSettings::HttpSettings() {
  if (auto shared = GlobalHttpSettingsSlot().load()) *this = *shared;
}

kvn::tasklib::atomic_shared_ptr<HttpSettings>& GlobalHttpSettingsSlot() {
  static kvn::lifetime::basic_singleton<kvn::tasklib::atomic_shared_ptr<HttpSettings>,
                                        kvn::lifetime::const_longevity_traits<10>>
      slot;
  return slot.get();
}

}  // namespace kvn::net
