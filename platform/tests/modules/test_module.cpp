// A shared object loaded by the loader tests.
#include <cstdlib>

extern "C" {

__attribute__((visibility("default"))) int kvn_test_module_answer() { return 42; }

__attribute__((visibility("default"))) int kvn_test_module_value = 7;

// Uses a function of the C library, so that the library is a dependency of this object.
__attribute__((visibility("default"))) int kvn_test_module_parse(const char* text) { return std::atoi(text); }
}
