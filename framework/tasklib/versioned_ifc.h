// `kvn::tasklib::versioned_ifc`: the root of the task library's queryable
// interfaces. An interface is named by a 16-byte identifier compared as two
// unsigned 64-bit words; `query_interface` answers the object for every
// identifier the class implements and null otherwise.
#pragma once

#include <cstdint>

namespace kvn::tasklib {

struct interface_id {
  std::uint64_t first;
  std::uint64_t second;
  friend constexpr bool operator==(const interface_id&, const interface_id&) = default;
};

class versioned_ifc {
 public:
  static constexpr interface_id id{0x40582887ec9bb7d0ULL, 0xd878ce845fc22eafULL};

  virtual ~versioned_ifc() = default;
  virtual void* query_interface(const interface_id& id) = 0;
};

}  // namespace kvn::tasklib
