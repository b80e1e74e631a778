/*
 * Parses dotted paths for the handler trees and logs failures of cookie removal. Registration
 * paths go through the same splitter as request paths, so both yield matching components; only
 * registration gives "*" a meaning.
 */
#include "framework/event_routing/routing_map.h"

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/log/log.h"

namespace kvn::event_routing::impl {

std::vector<std::string> SplitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

RegistrationPath SplitRegistrationPath(std::string_view path) {
  RegistrationPath result;
  result.components = SplitKeepingEmpty(path, '.');
  // "a.*" becomes the component "a" plus the wildcard flag, and "*" alone leaves no components,
  // which means the root.
  if (!result.components.empty() && result.components.back() == "*") {
    result.components.pop_back();
    result.wildcard = true;
  }
  const std::size_t star = path.find('*');
  // Looks at the first star only, which suffices: in "*.*" it sits at 0 rather than 2, so the path
  // is refused, as is "a*".
  if (star != std::string_view::npos && (!result.wildcard || star != path.size() - 1))
    throw kvn::exceptions::error(-1, "Wildcards are not supported except '*' as a last subnode.");
  return result;
}

// Called from a cookie's destructor, so it must not throw.
void LogRemovalFailure(const std::exception& failure) noexcept {
  constexpr auto where = kvn::log::make_location("event_rout", "3C5E81A0", __LINE__);
  const int level = dynamic_cast<const kvn::exceptions::fatal*>(&failure) != nullptr ? 8 : 7;
  kvn::log::LogExceptionText(kvn::log::GetLogger(), level, where, failure,
                             "kvn::event_routing::impl::KeepRegistered::~KeepRegistered");
}

}  // namespace kvn::event_routing::impl
