// The shared-memory block "Global\SkyholdBrandInfo" that tells other processes the
// product's brand id and name.
#pragma once

#include <cstdint>

namespace pipelane {

#pragma pack(push, 1)
struct BRAND_INFO {
  std::uint32_t brandId;        // "BID", 0 when unreadable
  char16_t productName[80];     // UTF-16LE, terminated: "PN" or "Fleetward"
  std::uint32_t reserved;       // 0
};
#pragma pack(pop)
static_assert(sizeof(BRAND_INFO) == 168, "the brand block is 168 bytes");

// Creates the block (or opens the one another process of this account made, leaving it as
// it is); true when the block is mapped. A block made by another account is not used: the
// failure is logged and nothing is kept.
bool InitBrandInfo();
// Unmaps and closes the block; at library unload.
void ReleaseBrandInfo();

}  // namespace pipelane
