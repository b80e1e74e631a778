// The shared log file's host path and contents, for tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace pipelane::testing
