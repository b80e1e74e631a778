// The address sanitizer's defaults of this binary (and of the children it starts):
// frames that returned stay poisoned, so that a late write into a caller's stack
// (a reply that arrives after the caller gave up on it) is reported. ASAN_OPTIONS of
// the environment overrides only the options it names.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
extern "C" int __asan_option_detect_stack_use_after_return;
#endif

namespace {

TEST(SanitizerOptions, ReturnedFramesAreWatched) {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_NE(__asan_option_detect_stack_use_after_return, 0);
#else
  GTEST_SKIP() << "built without the address sanitizer";
#endif
}

}  // namespace
