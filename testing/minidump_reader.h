// Reads a minidump with the independent reader of the public format
// (testing/minidump_reader.py): its output lines, as that script describes them.
#pragma once

#include <string>
#include <vector>

namespace kvn::testing {

struct minidump_facts {
  int exit_code = -1;  // the reader's: 0 for a well-formed file
  std::vector<std::string> lines;
  std::string error;  // what the reader wrote to its error stream

  // The lines that start with `prefix` followed by a blank.
  std::vector<std::string> with(const std::string& prefix) const;
};

minidump_facts read_minidump(const std::string& host_path);

}  // namespace kvn::testing
