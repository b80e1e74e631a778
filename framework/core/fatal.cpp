#include "framework/core/fatal.h"

namespace kvn::exceptions {

// Out of line, so that the dumper's three levels are the dumper's constructor,
// this constructor and the code that constructs the exception.
[[gnu::noinline]] fatal::fatal(const std::string& message)
    : detail::base(-1, message.c_str()), dumper(static_cast<const detail::base&>(*this)) {
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] fatal::fatal(int code, const char* text)
    : detail::base(code, text), dumper(static_cast<const detail::base&>(*this)) {
  asm volatile("" ::: "memory");
}

}  // namespace kvn::exceptions
