#include "testing/temp_machine.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kvn::testing {

std::string temp_pattern(const std::string& stem) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
}

temp_machine::temp_machine() {
  std::string pattern = temp_pattern("kvn-machine");
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (const char* prev = std::getenv("KVN_MACHINE")) {
    previous_ = prev;
    had_previous_ = true;
  }
  setenv("KVN_MACHINE", path_.c_str(), 1);
}

temp_machine::~temp_machine() {
  if (had_previous_) {
    setenv("KVN_MACHINE", previous_.c_str(), 1);
  } else {
    unsetenv("KVN_MACHINE");
  }
  if (std::getenv("KVN_KEEP_MACHINE") == nullptr) remove_tree(path_);
}

void remove_tree(const std::string& host_path) {
  std::error_code ec;
  // Read-only entries (emulated read-only attributes) must not stop the cleanup.
  for (auto it = std::filesystem::recursive_directory_iterator(host_path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(host_path, ec);
}

}  // namespace kvn::testing
