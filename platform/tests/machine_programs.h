// Programs of the machine for tests: the test binary itself placed at a Windows path.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/path_mapper.h"
#include "platform/files/files.h"

namespace kvn::platform::tests {

// Makes the folders of a Windows path's parent and gives the path's host path.
inline std::string prepare_host_path(const std::wstring& path) {
  for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
    CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  mapped_path mapped;
  EXPECT_EQ(path_mapper::current().map(path, mapped), ERROR_SUCCESS);
  return mapped.host;
}

// Places the running test binary at the Windows path `path` (a link to it), so that
// a child started from there runs one of the binary's child bodies.
inline void place_test_binary(const std::wstring& path) {
  const std::string host = prepare_host_path(path);
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = 0;
  ::unlink(host.c_str());
  EXPECT_EQ(::symlink(self, host.c_str()), 0);
}

}  // namespace kvn::platform::tests
