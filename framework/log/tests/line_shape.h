// Test helper: whether a text line has the shape of a log record line.
#pragma once

#include <string>

namespace kvn::log::testing {

// "[YYYY-MM-DD hh:mm:ss.mmm] [level  ] [tag        ] [  pid:  tid] [SOURCE:line] "
// followed by the message (ids of up to five digits).
inline bool has_line_shape(const std::string& line) {
  static const std::string pattern = "[dddd-dd-dd dd:dd:dd.ddd] [lllllll] [ttttttttttt] [nnnnd:nnnnd] [hhhhhh:nnnd] ";
  if (line.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = line[i];
    const bool digit = c >= '0' && c <= '9';
    bool ok = false;
    switch (pattern[i]) {
      case 'd': ok = digit; break;
      case 'n': ok = digit || c == ' '; break;
      case 'l': ok = (c >= 'a' && c <= 'z') || c == ' '; break;
      case 't': ok = (c >= 'a' && c <= 'z') || digit || c == '_' || c == ' '; break;
      case 'h': ok = digit || (c >= 'A' && c <= 'F'); break;
      default: ok = c == pattern[i]; break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace kvn::log::testing
