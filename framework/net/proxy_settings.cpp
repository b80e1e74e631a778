#include "framework/net/proxy_settings.h"

#include <typeinfo>

#include "framework/core/exceptions.h"
#include "framework/core/process_storage.h"

namespace kvn::net {

namespace {

using stored_type = std::shared_ptr<const ProxySettings>;
constexpr std::string_view global_proxy_entry = "kvn::net::GlobalProxy";

}  // namespace

void GlobalProxy::Set(std::shared_ptr<const ProxySettings> settings) {
  if (!settings) throw kvn::exceptions::error("Global proxy cannot be null.");
  auto box = std::make_unique<stored_type>(std::move(settings));
  auto& storage = kvn::storage::get_process_storage();
  stored_type* previous = nullptr;
  {
    kvn::storage::storage_lock hold(storage);
    previous = static_cast<stored_type*>(kvn::storage::set_raw(global_proxy_entry, typeid(stored_type).name(), box.get()));
    box.release();
    // Readers copy the value under the same lock, so the old box goes while it is held.
    delete previous;
  }
}

std::shared_ptr<const ProxySettings> GlobalProxy::Get() {
  auto& storage = kvn::storage::get_process_storage();
  kvn::storage::storage_lock hold(storage);
  auto* box = static_cast<stored_type*>(kvn::storage::get_raw(global_proxy_entry, typeid(stored_type).name()));
  return box == nullptr ? stored_type() : *box;
}

std::shared_ptr<const ProxySettings> DefaultProxySettings() {
  // Never destroyed: requests made at exit still copy it.
  static const std::shared_ptr<const ProxySettings>& defaults =
      *new std::shared_ptr<const ProxySettings>(std::make_shared<ProxySettings>());
  return defaults;
}

}  // namespace kvn::net
