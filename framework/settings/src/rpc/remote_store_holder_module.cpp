// The holder of a settings module: its remote store comes from the module's
// product plug-in record.
#include <memory>

#include "framework/settings/src/defaults/product_plugin.h"
#include "framework/settings/src/property/settings_module.h"
#include "framework/settings/src/rpc/remote_store_holder.h"

namespace kvn::settings {

RemoteStoreHolder::RemoteStoreHolder(PropertyStoreServer* server, SettingsModule* module)
    : RemoteStoreHolder(server, [module]() -> std::unique_ptr<RemoteStore> {
        const ProductPlugin* plugin = module != nullptr ? module->GetProductPlugin() : nullptr;
        // A record without a create function counts as one that creates nothing.
        const CreateRemoteStoreFn create = plugin != nullptr ? plugin->CreateRemoteStore() : nullptr;
        return std::unique_ptr<RemoteStore>(create != nullptr ? create() : nullptr);
      }) {}

}  // namespace kvn::settings
