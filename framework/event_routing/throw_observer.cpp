/*
 * Defines the program's `__cxa_throw` so that a filter can look at an exception before the stack
 * unwinds. A scope puts its filter into a thread-local slot and its destructor puts the former one
 * back, so scopes must end on their own thread in reverse order. Each throw reads that slot, calls
 * the filter if there is one, and then continues in the runtime's function.
 */
#include "framework/event_routing/throw_observer.h"

#include <dlfcn.h>

#include <cstdlib>
#include <typeinfo>

#include "platform/exceptions/caller_context.h"

namespace kvn::event_routing::impl {

namespace {

struct observer {
  throw_filter filter = nullptr;
  void* context = nullptr;
};

thread_local observer current_observer;

}  // namespace

throw_observer_scope::throw_observer_scope(throw_filter filter, void* context) noexcept
    : previous_filter_(current_observer.filter), previous_context_(current_observer.context) {
  current_observer = {filter, context};
}

throw_observer_scope::~throw_observer_scope() { current_observer = {previous_filter_, previous_context_}; }

}  // namespace kvn::event_routing::impl

namespace {

using cxa_throw_fn = void (*)(void*, std::type_info*, void (*)(void*));

cxa_throw_fn runtime_throw() {
  // RTLD_NEXT skips this definition; an ordinary lookup could find it again and recurse without
  // end. The result is looked up once and kept.
  static const auto next = reinterpret_cast<cxa_throw_fn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

// Kept out of line so that the unwound frame is the thrower's.
[[gnu::noinline]] void observe_throw(void* object, std::type_info* type) {
  using kvn::event_routing::impl::current_observer;
  const auto seen = current_observer;
  if (seen.filter == nullptr) return;
  current_observer = {};  // a throw inside the filter is not observed
  CONTEXT context{};
  // Frame 0 is this function, 1 is __cxa_throw, 2 is the code that threw.
  kvn::platform::capture_caller_context(context, 2);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_CPP_THROW;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  record.NumberParameters = 3;
  record.ExceptionInformation[0] = 0x19930520;
  record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(object);
  record.ExceptionInformation[2] = reinterpret_cast<ULONG_PTR>(type);
  EXCEPTION_POINTERS pointers{&record, &context};
  seen.filter(seen.context, &pointers);
  current_observer = seen;
}

}  // namespace

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  observe_throw(object, type);
  cxa_throw_fn next = runtime_throw();
  // Without the runtime's function the exception cannot be raised, and a noreturn function must
  // not return to the thrower.
  if (next == nullptr) std::abort();
  next(object, type, destructor);
  std::abort();
}
