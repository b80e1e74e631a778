// `kvn::exceptions::fatal`: a state that should never happen. Constructing one
// requests a dump with the context of the code that constructs it, before the
// exception is thrown; the program goes on. It derives from detail::base, not
// from error, so handlers of `kvn::exceptions::error` let it pass.
#pragma once

#include <string>

#include "framework/core/dump_request.h"
#include "framework/core/exceptions.h"

namespace kvn::exceptions {

// A base that requests a dump when the exception object is built. `Exception` is
// the exception class; `Action` receives the exception and the context of the
// code constructing it. Copies request nothing.
template <typename Exception, void (*Action)(const detail::base&, const CONTEXT&) noexcept>
class dumper {
 protected:
  // Must be called from the exception's constructor (with the exception's
  // already built base part): the context is taken three levels up.
  [[gnu::noinline]] explicit dumper(const detail::base& self) noexcept {
    CONTEXT context;
    detail::capture_context(context, 3);
    Action(self, context);
    asm volatile("" ::: "memory");
  }
  dumper(const dumper&) noexcept {}
  dumper& operator=(const dumper&) noexcept { return *this; }
  ~dumper() = default;
};

class fatal : public detail::base, public dumper<fatal, &dump::standard> {
 public:
  explicit fatal(const std::string& message);
  fatal(int code, const char* text);
  template <typename Arg>
  [[gnu::noinline]] fatal(int code, const wchar_t* format, const Arg& arg)
      : detail::base(code, detail::format_one(format, arg).c_str()), dumper(static_cast<const detail::base&>(*this)) {
    asm volatile("" ::: "memory");
  }
  fatal(const fatal& other) noexcept : detail::base(other), dumper(static_cast<const dumper&>(other)) {}
  fatal& operator=(const fatal& other) noexcept = default;
};

}  // namespace kvn::exceptions
