// What the library does when a process loads and unloads it: it publishes the brand
// block, and releases it again (and ends the thread that bounds the waits for peers).
#include "pipelane/impl/brand_info.h"
#include "pipelane/impl/peer_deadline.h"

namespace pipelane {
namespace {

struct BrandInfoAtLoad {
  BrandInfoAtLoad() { InitBrandInfo(); }
  ~BrandInfoAtLoad() {
    ReleaseBrandInfo();
    StopPeerWatchdog();  // no thread may run the library's code once it is unloaded
  }
} brandInfoAtLoad;

}  // namespace
}  // namespace pipelane
