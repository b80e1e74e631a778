// Counted start and stop of the root library: attach (system information, brand,
// folder record, window settings), acquire (NT function table, product folders) and
// their reverses.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

struct CRITICAL_SECTION;

namespace kvn::root {

// The root library's lock interface.
class CLock {
 public:
  virtual ~CLock() = default;
  virtual DWORD lock() = 0;    // 160 when the lock is missing
  virtual DWORD unlock() = 0;  // 160 when the lock is missing
};

// A CLock over a critical section on the process heap (no debug information, spin 0).
class CLockCS : public CLock {
 public:
  CLockCS();
  ~CLockCS() override;
  CLockCS(const CLockCS&) = delete;
  CLockCS& operator=(const CLockCS&) = delete;
  DWORD lock() override;
  DWORD unlock() override;
  bool valid() const { return section_ != nullptr; }

 private:
  CRITICAL_SECTION* section_;
};

// Mode 1 attaches, mode 0 detaches, other modes do nothing. 0, or 8 when memory runs out.
DWORD cmnos_init(std::uint32_t mode);
// Starts the library (the first call does the work); attaches when needed. 0 or the error.
DWORD cmnos_acquire();
// Stops one acquisition; the count never goes below 0. The NT table's stop result, else 0.
DWORD cmnos_release();

std::int32_t cmnos_attach_count();
std::int32_t cmnos_acquire_count();

}  // namespace kvn::root
