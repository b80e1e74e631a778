// What the library does when a process loads and unloads it: it publishes the brand
// block, and releases it again.
#include "pipelane/impl/brand_info.h"

namespace pipelane {
namespace {

struct BrandInfoAtLoad {
  BrandInfoAtLoad() { InitBrandInfo(); }
  ~BrandInfoAtLoad() { ReleaseBrandInfo(); }
} brandInfoAtLoad;

}  // namespace
}  // namespace pipelane
