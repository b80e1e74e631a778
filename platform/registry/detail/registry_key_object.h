// The kernel object behind an HKEY (and a native key handle): the key it was
// opened on, bound by the key's unique id, so that a deleted key is never
// confused with one created again under the same name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/handle_table.h"

namespace kvn::platform::detail {

class registry_key_object final : public kernel_object {
 public:
  registry_key_object(std::uint64_t id, std::vector<std::u16string> path, ACCESS_MASK access)
      : id(id), path(std::move(path)), access(access) {}

  object_kind kind() const override { return object_kind::registry_key; }
  // Watches armed through the closed handle fire, as on Windows.
  void on_handle_closed(HANDLE handle) override;

  const std::uint64_t id;
  const std::vector<std::u16string> path;  // stored spelling, from the top
  const ACCESS_MASK access;
};

}  // namespace kvn::platform::detail
