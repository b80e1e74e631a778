/*
 * Holds the process-wide system record and reduces a Windows version to one ascending number, so
 * that a minimum version can be tested with a single comparison.
 */
#include "framework/root/os_info.h"

namespace kvn::root {

system_information& system_info() {
  static system_information info;
  return info;
}

std::uint32_t classify_os_generation(std::uint32_t platform_id, std::uint32_t major, std::uint32_t minor,
                                     std::uint32_t build) {
  if (platform_id != 2) {
    if (major != 4) return 0;
    std::uint32_t low = build & 0xFFFF;
    if (minor == 0) return low < 1111 ? 1 : 2;
    if (minor <= 89) return low < 2222 ? 3 : 4;
    return 5;
  }
  if (major < 5) return 10;
  if (major == 5) return minor == 0 ? 11 : 12;
  // Versions 6.0 to 6.3 give 13 to 16.
  if (major == 6) return minor <= 3 ? 13 + minor : 17;
  if (major < 10) return 17;
  if (major > 10) return 35;
  struct threshold {
    std::uint32_t build;
    std::uint32_t generation;
  };
  static constexpr threshold table[] = {
      {22631, 35}, {22621, 34}, {22000, 33}, {19047, 32}, {19046, 31}, {19045, 30}, {19044, 29},
      {19043, 28}, {19042, 27}, {19000, 26}, {18363, 25}, {18000, 24}, {17600, 23}, {17000, 22},
      {16000, 21}, {15000, 20}, {14000, 19}, {10586, 18},
  };
  // The rows run from the highest build down, so the first match is the nearest threshold: 19044
  // gives 29, while 10240 matches no row and gives 17.
  for (const auto& row : table) {
    if (build >= row.build) return row.generation;
  }
  return 17;
}

// The floor of 17 makes this false on older systems even for a small n: generation 14 fails
// os_at_least(12).
bool os_at_least(std::uint32_t n) {
  std::uint32_t generation = system_info().os_generation;
  return generation >= n && generation >= 17;
}

}  // namespace kvn::root
