// A program whose own version resource names another brand than the test
// program's: it prints what the running product's identity, registry names and
// default settings store are, one "name=value" line each.
#include <cstdio>
#include <string>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/instkit/product_identity.h"
#include "framework/instkit/product_paths.h"

namespace {

void say(const char* name, const std::string& value) { std::printf("%s=%s\n", name, value.c_str()); }

}  // namespace

int main() {
  using namespace kvn::product_info;
  try {
    const ProductIdentity& identity = get_product_identity();
    say("product_id", kvn::to_narrow(identity.product_id));
    say("brand", std::to_string(identity.brand_id));
    say("type", std::to_string(identity.product_type));
    say("subkey", kvn::to_narrow(get_current_product_registry_subkey()));
    say("properties", kvn::to_narrow(get_current_product_properties_key()));
    say("storage", kvn::to_narrow(get_persistent_storage_name()));
    say("store", kvn::to_narrow(get_default_settings_store_path()));
  } catch (const std::exception& e) {
    say("error", e.what());
    std::fflush(stdout);
    return 1;
  }
  std::fflush(stdout);
  return 0;
}
