// Loading a shared object the build made, by the Windows path of its host file,
// and looking up its exports, for tests of code that spans modules.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/base/path_mapper.h"
#include "platform/loader/module.h"

namespace kvn::testing {

// LoadLibraryW on the module's host file as the machine names it (Z:\...).
inline HMODULE load_host_module(const std::string& host_path) {
  const std::wstring path = kvn::platform::path_mapper::current().to_windows(host_path);
  return LoadLibraryW(path.c_str());
}

// An export of `module` as a function of type Fn; a missing export fails the test.
template <typename Fn>
Fn module_function(HMODULE module, const char* name) {
  auto function = reinterpret_cast<Fn>(GetProcAddress(module, name));
  EXPECT_NE(function, nullptr) << name;
  return function;
}

}  // namespace kvn::testing
