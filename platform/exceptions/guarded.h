// Guarded regions: this layer's form of `__try { body } __except (filter) { handler }`.
//
//   bool completed = kvn::platform::guarded(
//       [&] { body(); },
//       [&](EXCEPTION_POINTERS* pointers) -> LONG { return EXCEPTION_EXECUTE_HANDLER; },
//       [&](DWORD code) { handler(code); });
//
// An exception raised while the body runs (RaiseException, a hardware fault) is
// offered, after the vectored handlers, to the filters of the enclosing regions
// from the innermost outwards, on the raising thread and before anything unwinds:
// - EXCEPTION_EXECUTE_HANDLER: control leaves the body and `handler(code)` runs;
//   guarded() returns false.
// - EXCEPTION_CONTINUE_EXECUTION: execution goes on where the exception was raised
//   (a continuable RaiseException returns; a fault resumes with the context).
// - EXCEPTION_CONTINUE_SEARCH: the next outer region is asked.
// A body that completes makes guarded() return true.
//
// Differences from Windows: a RaiseException leaves the body by throwing a C++
// exception of a private type (destructors run; a `catch (...)` between the raise
// and the region must rethrow it, and a noexcept function between ends the
// process); a hardware fault leaves it with siglongjmp (no destructors run between
// the fault and the region; the thread's identity scopes taken inside it,
// thread_file_identity.h, are given back first, so the handler runs with the
// identity the region was entered with). A C++ exception that leaves the body is offered to
// this region's filter as EXCEPTION_CPP_THROW (non-continuable) after it has
// unwound the body: on EXCEPTION_EXECUTE_HANDLER it is swallowed and the handler
// runs, otherwise it propagates.
#pragma once

#include <utility>

#include "platform/exceptions/exception.h"

namespace kvn::platform {

namespace detail {

using guarded_body_fn = void (*)(void* context);
using guarded_filter_fn = LONG (*)(void* context, EXCEPTION_POINTERS* pointers);

// Runs the body inside a region; false (with the code) when the filter took an exception.
bool run_guarded(guarded_body_fn body, void* body_context, guarded_filter_fn filter, void* filter_context,
                 DWORD* code);

}  // namespace detail

template <typename Body, typename Filter, typename Handler>
bool guarded(Body&& body, Filter&& filter, Handler&& handler) {
  // Holders give the callables (lambdas, functions, function pointers) an object address.
  struct body_holder {
    Body& call;
  } body_ref{body};
  struct filter_holder {
    Filter& call;
  } filter_ref{filter};
  DWORD code = 0;
  const bool completed = detail::run_guarded(
      [](void* b) { static_cast<body_holder*>(b)->call(); }, &body_ref,
      [](void* f, EXCEPTION_POINTERS* p) -> LONG { return static_cast<LONG>(static_cast<filter_holder*>(f)->call(p)); },
      &filter_ref, &code);
  if (!completed) handler(code);
  return completed;
}

// The form without a handler: false when the filter took an exception.
template <typename Body, typename Filter>
bool guarded(Body&& body, Filter&& filter) {
  return guarded(std::forward<Body>(body), std::forward<Filter>(filter), [](DWORD) {});
}

// A filter that takes every exception.
inline LONG execute_handler_filter(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

// Runs a CPU-instruction probe (CPUID leaves, an instruction-set test) inside a
// region that takes every exception: the probe's answer, or false when it raised
// or faulted (an illegal instruction, an access violation).
bool run_guarded_probe(bool (*probe)());

}  // namespace kvn::platform
