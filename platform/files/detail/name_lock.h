// Serialises the creation and renaming of names in the machine's drives across
// its processes, so that looking for a folded match and creating the caller's
// spelling happen as one step and no second spelling can appear.
#pragma once

#include <mutex>

namespace kvn::platform::detail {

class name_lock {
 public:
  name_lock();
  ~name_lock();
  name_lock(const name_lock&) = delete;
  name_lock& operator=(const name_lock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> guard_;
  bool held_ = false;
};

}  // namespace kvn::platform::detail
