// Sees a C++ exception where it is raised. A guarded region of the platform layer
// is offered a C++ exception only after it has unwound the region's body, so the
// thrower's frames are gone by then. While a `throw_observer_scope` is active on a
// thread, every `throw` on that thread first calls the scope's filter with an
// EXCEPTION_CPP_THROW record (parameters: magic, object, type information) and
// the thrower's context, before anything unwinds; the router uses it to request
// a dump of a failing pre-check with the stack of the throw. The hook is the
// program's `__cxa_throw`, which forwards to the C++ runtime's own afterwards.
// A throw that the observed code catches itself is seen as well.
#pragma once

#include "platform/exceptions/exception.h"

namespace kvn::event_routing::impl {

using throw_filter = void (*)(void* context, EXCEPTION_POINTERS* pointers);

// Observes the throws of the calling thread for its lifetime; scopes nest, the
// innermost one is called. A throw raised by the filter itself is not observed.
class throw_observer_scope {
 public:
  throw_observer_scope(throw_filter filter, void* context) noexcept;
  ~throw_observer_scope();
  throw_observer_scope(const throw_observer_scope&) = delete;
  throw_observer_scope& operator=(const throw_observer_scope&) = delete;

 private:
  throw_filter previous_filter_;
  void* previous_context_;
};

}  // namespace kvn::event_routing::impl
