/*
 * Runs a Python script on a dump file and collects its output lines, exit code and error text as
 * facts that tests can search by leading word.
 */
#include "testing/minidump_reader.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_machine.h"

namespace kvn::testing {

// The added space makes the prefix match a whole word: "thread" finds "thread 1" but not "threads
// 2".
std::vector<std::string> minidump_facts::with(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.rfind(prefix + " ", 0) == 0) found.push_back(line);
  return found;
}

minidump_facts read_minidump(const std::string& host_path) {
  minidump_facts facts;
  std::string error_name = temp_pattern("kvn-minidump-reader");
  const int error_fd = mkstemp(error_name.data());
  if (error_fd < 0) return facts;
  // Only the name is needed from here on: the shell reopens the file for the script's standard
  // error, which keeps it apart from the piped output.
  close(error_fd);
  const std::string command = "python3 '" KVN_MINIDUMP_READER "' '" + host_path + "' 2>'" + error_name + "'";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::string text;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    const int status = pclose(pipe);
    facts.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) facts.lines.push_back(line);
  }
  std::ifstream errors(error_name);
  facts.error.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
  unlink(error_name.c_str());
  return facts;
}

}  // namespace kvn::testing
