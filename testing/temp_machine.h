// A fresh, empty machine folder for the life of the object: KVN_MACHINE names it
// while it lives, and the folder is removed afterwards. The test main makes one
// per test process; child processes inherit it through the environment.
#pragma once

#include <string>

namespace kvn::testing {

class temp_machine {
 public:
  temp_machine();
  ~temp_machine();
  temp_machine(const temp_machine&) = delete;
  temp_machine& operator=(const temp_machine&) = delete;

  const std::string& host_path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
};

// Removes a host folder tree; used for cleanup only.
void remove_tree(const std::string& host_path);

}  // namespace kvn::testing
