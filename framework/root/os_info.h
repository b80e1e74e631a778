// System information and the operating-system generation number that the root
// library tests before choosing native calls (deletion semantics, image sections).
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

namespace kvn::root {

struct system_information {
  std::uint32_t page_size = 0;
  std::uint32_t allocation_granularity = 0;
  std::uint64_t highest_user_address = 0;
  std::uint32_t number_of_processors = 0;
  std::uint16_t native_architecture = 0;
  std::uint32_t logical_processors = 0;
  std::uint32_t cores = 0;
  std::uint32_t available_processors = 0;
  std::uint32_t os_generation = 0;
};

// The process-wide record; filled by read_system_info and count_processors.
system_information& system_info();

// The generation number of a version: platform id 2 is NT; the build's 16 low bits
// count for the other platforms.
std::uint32_t classify_os_generation(std::uint32_t platform_id, std::uint32_t major, std::uint32_t minor,
                                     std::uint32_t build);

// Fills the page size, granularity, highest address, processor number and the
// generation (GetSystemInfo, GetVersionExW, and RtlGetVersion when ntdll has it).
void read_system_info();

// True when the generation is at least n and at least 17.
bool os_at_least(std::uint32_t n);

// Logical and core counts and the processors available to the process. Returns 0,
// 120 when GetLogicalProcessorInformationEx is missing, 8 when memory runs out.
DWORD count_processors();

}  // namespace kvn::root
