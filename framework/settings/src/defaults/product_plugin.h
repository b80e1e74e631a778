// `kvn::settings::ProductPlugin`: the record the product plug-in's load function
// fills (three code pointers, 24 bytes): the extra defaults, the remote store,
// and the store-paths factory the store paths use. The host process publishes
// the load and unload functions in the settings configuration.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "framework/settings_accessor/settings_config.h"

namespace kvn::settings {

class RemoteStore;

// Path texts to default texts.
using ExtraDefaults = std::unordered_map<std::wstring, std::wstring>;
// Fills the shared pointer with the plug-in's extra defaults (possibly empty).
using GetExtraDefaultsFn = void (*)(std::shared_ptr<ExtraDefaults>* defaults);
// Makes the plug-in's remote store (owned by the caller), or null.
using CreateRemoteStoreFn = RemoteStore* (*)();

struct ProductPlugin : ProductPluginDescriptor {
  GetExtraDefaultsFn GetExtraDefaults() const noexcept { return reinterpret_cast<GetExtraDefaultsFn>(entries[0]); }
  CreateRemoteStoreFn CreateRemoteStore() const noexcept { return reinterpret_cast<CreateRemoteStoreFn>(entries[1]); }
};
static_assert(sizeof(ProductPlugin) == 3 * sizeof(void*));

// Reads the current load function under the settings configuration lock and,
// when there is one, calls it (outside the lock) with a zeroed record. Null
// without a load function, and when the load function throws a
// kvn::exceptions::error (logged); other exceptions pass.
std::unique_ptr<ProductPlugin> LoadProductPlugin();
// When a record exists: calls the current unload function (read under the
// configuration lock, called outside it), then frees the record. A failure of
// the unload function is logged.
void UnloadProductPlugin(std::unique_ptr<ProductPlugin>& plugin) noexcept;

}  // namespace kvn::settings
