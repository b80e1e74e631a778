// The code and message of the framework error that a test's call throws.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "framework/core/exceptions.h"

namespace kvn::system_tests {

// Runs `body` and returns the code and message of the `Error` it throws; a call
// that throws nothing fails the test and gives {0, ""}.
template <typename Error = exceptions::error, typename Body>
std::pair<int, std::string> caught(Body body) {
  try {
    body();
  } catch (const Error& e) {
    return {e.code(), e.what()};
  }
  ADD_FAILURE() << "nothing was thrown";
  return {0, {}};
}

}  // namespace kvn::system_tests
