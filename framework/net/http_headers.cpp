#include "framework/net/http_headers.h"

#include "framework/core/nocase.h"

namespace kvn::net {

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return kvn::strings::nocase::compare(a, b) < 0;
}

void HttpHeaders::Add(const std::string& name, const std::string& value) {
  auto [it, inserted] = emplace(name, value);
  if (!inserted) it->second += "," + value;
}

std::vector<std::string> HttpHeaders::ToLines() const {
  std::vector<std::string> lines;
  lines.reserve(size());
  for (const auto& [name, value] : *this) lines.push_back(name + ": " + value);
  return lines;
}

}  // namespace kvn::net
