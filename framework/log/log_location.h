// The source location every log call carries: the module tag of the component
// that logs, the fixed 8-character id of the source file and the line. Call sites
// build it from constants:
//
//   constexpr auto where = kvn::log::make_location("kestrox", "85DA1B17", __LINE__);
#pragma once

#include <cstdint>

namespace kvn::log {

struct Location {
  char module[12];     // at most 11 characters, NUL-padded
  char source_id[8];   // 8 uppercase hexadecimal characters, not NUL-terminated
  std::int32_t line;
};

// A location from a tag (longer tags are cut to 11 characters), a source id
// (its first 8 characters) and a line.
constexpr Location make_location(const char* module, const char* source_id, std::int32_t line) noexcept {
  Location result{};
  for (int i = 0; i < 11 && module != nullptr && module[i] != '\0'; ++i) result.module[i] = module[i];
  bool ended = source_id == nullptr;
  for (int i = 0; i < 8; ++i) {
    if (!ended && source_id[i] == '\0') ended = true;
    result.source_id[i] = ended ? '\0' : source_id[i];
  }
  result.line = line;
  return result;
}

}  // namespace kvn::log
