// New files that hold what only their maker may read (a dump of a process's memory).
#pragma once

namespace kvn::platform::detail {

// While it lives, CreateFileW on the calling thread makes a new file with at most mode
// 0600 (0400 read-only) whatever the umask allows, so that no other account can open it
// between its creation and a later chmod. Scopes nest.
class private_creation {
 public:
  private_creation();
  ~private_creation();
  private_creation(const private_creation&) = delete;
  private_creation& operator=(const private_creation&) = delete;

  // Whether a scope is active on the calling thread.
  static bool active();

 private:
  bool previous_;
};

}  // namespace kvn::platform::detail
