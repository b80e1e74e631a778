// A parsed URL (texts in UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvn::net {

struct Url {
  std::string Scheme;
  std::string Host;
  // 0 when the URL used its scheme's default port (80 http, 443 https).
  std::uint16_t Port = 0;
  // With its leading "/" when the URL had one.
  std::string Path;
  // The query without "?" and without any "#" fragment.
  std::string Extra;

  // Cracks the text with WinHttpCrackUrl. Throws kvn::exceptions::error 87 "Unable
  // to crack the URL '<url>' into components!" (with " Scheme is missing." or
  // " Hostname is missing." when that part is absent).
  static Url Parse(std::wstring_view text);
  // "https://" for the scheme "https" (case-sensitive), else "http://"; the host;
  // ":port" when not 0; "/" unless the path begins with one; the path; "?extra".
  std::string ToString() const;
};

}  // namespace kvn::net
