// The shared log file's host path and contents, for tests.
#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "pipelane/util/file_paths.h"
#include "platform/base/path_mapper.h"

namespace pipelane::testing {

inline std::string LogHostPath() {
  kvn::platform::mapped_path mapped;
  kvn::platform::path_mapper::current().map(CFilePaths::GetLocationLogFile(), mapped);
  return mapped.host;
}

inline std::string ReadLog() {
  std::ifstream in(LogHostPath(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the log holds `text`, waiting for a line that another thread or process writes
// up to `timeout`.
inline bool LogShows(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadLog().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pipelane::testing
