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

// A name pattern for mkdtemp or mkstemp in the tests' temporary folder: TMPDIR when set,
// else /tmp, then "/<stem>-XXXXXX". Every scratch folder or file of a test is made there,
// so that a run given its own TMPDIR leaves nothing elsewhere, even when it is killed.
std::string temp_pattern(const std::string& stem);

// Removes a host folder tree; used for cleanup only.
void remove_tree(const std::string& host_path);

}  // namespace kvn::testing
