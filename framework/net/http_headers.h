// A header map: names compare without regard to case (classic locale), so names
// that differ only in case are one entry.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::net {

struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

class HttpHeaders : public std::map<std::string, std::string, HeaderNameLess> {
 public:
  // Inserts the pair; a name already present gets "old,new" (no space) and keeps
  // the letter case of its first insertion.
  void Add(const std::string& name, const std::string& value);
  // "name: value" per entry, in map order.
  std::vector<std::string> ToLines() const;
};

}  // namespace kvn::net
