// Log levels: 0 "debug" to 8 "fatal". A sink threshold holds 0 to 9; a record
// reaches a sink when its level is at least the threshold, so 9 switches the sink
// off.
#pragma once

namespace kvn::log {

namespace level {
inline constexpr int debug = 0;
inline constexpr int block = 1;
inline constexpr int info = 2;
inline constexpr int fnction = 3;
inline constexpr int notice = 4;
inline constexpr int warning = 5;
inline constexpr int thread = 6;
inline constexpr int error = 7;
inline constexpr int fatal = 8;
// The threshold that switches a sink off.
inline constexpr int off = 9;
}  // namespace level

// The name written into log lines; empty for a level outside 0..8.
constexpr const char* level_name(int value) noexcept {
  constexpr const char* names[] = {"debug", "block", "info", "fnction", "notice", "warning", "thread", "error", "fatal"};
  return value >= 0 && value <= 8 ? names[value] : "";
}

}  // namespace kvn::log
