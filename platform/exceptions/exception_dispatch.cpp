// RaiseException, vectored handlers, the top-level filter and guarded regions.
#include <cxxabi.h>
#include <exception>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/exceptions/detail/exception_dispatch.h"
#include "platform/base/errors.h"
#include "platform/debug/debug.h"
#include "platform/exceptions/signals.h"

namespace kvn::platform::detail {

namespace {

// Nested exceptions beyond this depth (a filter that keeps faulting) end the process.
constexpr int max_dispatch_depth = 16;


}  // namespace

// A list of handlers that the dispatcher reads without locks (it may run inside a
// signal handler): writers publish a new immutable snapshot; replaced snapshots are
// freed only while no reader is inside the list.
class handler_list {
 public:
  PVOID add(bool first, PVECTORED_EXCEPTION_HANDLER handler) {
    if (handler == nullptr) return nullptr;
    std::lock_guard lock(write_lock_);
    const snapshot* old = current_.load();
    auto* next = new (std::nothrow) snapshot;
    if (next == nullptr) return nullptr;
    try {
      if (old != nullptr) next->entries = old->entries;
      next_id_ += 16;
      const entry e{handler, next_id_};
      if (first)
        next->entries.insert(next->entries.begin(), e);
      else
        next->entries.push_back(e);
    } catch (const std::bad_alloc&) {
      delete next;
      return nullptr;
    }
    publish(next);
    return reinterpret_cast<PVOID>(next_id_);
  }

  bool remove(PVOID registration) {
    const auto id = reinterpret_cast<std::uintptr_t>(registration);
    std::lock_guard lock(write_lock_);
    const snapshot* old = current_.load();
    if (old == nullptr) return false;
    const auto found = std::find_if(old->entries.begin(), old->entries.end(),
                                    [id](const entry& e) { return e.id == id; });
    if (found == old->entries.end()) return false;
    auto* next = new snapshot;
    for (const entry& e : old->entries)
      if (e.id != id) next->entries.push_back(e);
    publish(next);
    return true;
  }

  // Calls the handlers in order until one answers EXCEPTION_CONTINUE_EXECUTION.
  LONG call(EXCEPTION_POINTERS* pointers) {
    readers_.fetch_add(1);
    struct leave {
      std::atomic<int>& readers;
      ~leave() { readers.fetch_sub(1); }
    } guard{readers_};
    const snapshot* s = current_.load();
    if (s == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    for (const entry& e : s->entries)
      if (e.handler(pointers) == EXCEPTION_CONTINUE_EXECUTION) return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
  }

 private:
  struct entry {
    PVECTORED_EXCEPTION_HANDLER handler;
    std::uintptr_t id;
  };
  struct snapshot {
    std::vector<entry> entries;
    snapshot* next_retired = nullptr;
  };

  // Called with write_lock_ held.
  void publish(snapshot* next) {
    snapshot* old = current_.exchange(next);
    if (old != nullptr) {
      old->next_retired = retired_;
      retired_ = old;
    }
    if (readers_.load() == 0) {
      while (retired_ != nullptr) {
        snapshot* s = retired_;
        retired_ = s->next_retired;
        delete s;
      }
    }
  }

  std::mutex write_lock_;
  std::atomic<snapshot*> current_{nullptr};
  std::atomic<int> readers_{0};
  snapshot* retired_ = nullptr;
  std::uintptr_t next_id_ = 0x1000;
};

// Never destroyed: faults may still be dispatched while the process exits.
handler_list& vectored_handlers() {
  static handler_list* list = new handler_list;
  return *list;
}
handler_list& continue_handlers() {
  static handler_list* list = new handler_list;
  return *list;
}

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_top_level_filter{nullptr};
std::atomic<UINT> g_error_mode{0};

namespace {

constinit thread_local thread_dispatch_state t_state{nullptr, 0, 0};

struct depth_scope {
  thread_dispatch_state& state;
  explicit depth_scope(thread_dispatch_state& s) : state(s) { ++state.dispatch_depth; }
  ~depth_scope() { --state.dispatch_depth; }
  depth_scope(const depth_scope&) = delete;
  depth_scope& operator=(const depth_scope&) = delete;
};

// Execution is to continue: a non-continuable exception raises
// EXCEPTION_NONCONTINUABLE_EXCEPTION instead; otherwise the continue handlers run.
dispatch_outcome continue_execution(EXCEPTION_RECORD& record, CONTEXT& context, EXCEPTION_POINTERS& pointers) {
  if ((record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) != 0) {
    EXCEPTION_RECORD nested{};
    nested.ExceptionCode = EXCEPTION_NONCONTINUABLE_EXCEPTION;
    nested.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    nested.ExceptionRecord = &record;
    nested.ExceptionAddress = record.ExceptionAddress;
    CONTEXT nested_context = context;
    raise_record(nested, nested_context);
    // A non-continuable exception can't be continued either; only unwinding leaves.
    terminate_for_exception(EXCEPTION_NONCONTINUABLE_EXCEPTION);
  }
  continue_handlers().call(&pointers);
  return {false, nullptr};
}

}  // namespace

thread_dispatch_state& dispatch_state() { return t_state; }

void initialize_dispatcher() {
  vectored_handlers();
  continue_handlers();
}

dispatch_outcome dispatch_exception(EXCEPTION_RECORD& record, CONTEXT& context) {
  thread_dispatch_state& state = t_state;
  if (state.dispatch_depth >= max_dispatch_depth) terminate_for_exception(record.ExceptionCode);
  depth_scope depth(state);
  if (state.dispatch_depth > 1) record.ExceptionFlags |= EXCEPTION_NESTED_CALL;
  EXCEPTION_POINTERS pointers{&record, &context};

  if (vectored_handlers().call(&pointers) == EXCEPTION_CONTINUE_EXECUTION)
    return continue_execution(record, context, pointers);

  // While a filter runs, the regions from its own inwards are not active: an
  // exception raised inside the filter goes to regions the filter opens and then
  // to the ones outside it.
  guarded_frame* const top = state.top;
  struct restore_top {
    thread_dispatch_state& state;
    guarded_frame* top;
    ~restore_top() { state.top = top; }
  } restore{state, top};
  for (guarded_frame* frame = top; frame != nullptr; frame = frame->outer) {
    state.top = frame->outer;
    const LONG answer = frame->filter(frame->filter_context, &pointers);
    state.top = top;
    if (answer == EXCEPTION_EXECUTE_HANDLER) return {true, frame};
    if (answer == EXCEPTION_CONTINUE_EXECUTION) return continue_execution(record, context, pointers);
  }

  if (UnhandledExceptionFilter(&pointers) == EXCEPTION_CONTINUE_EXECUTION)
    return continue_execution(record, context, pointers);
  // Nobody took it: a debugger sees it as a second-chance exception before the end.
  report_to_debugger(record, context, false);
  terminate_for_exception(record.ExceptionCode);
}

void unwind_to(guarded_frame* target, DWORD code) {
  thread_dispatch_state& state = t_state;
  // A C++ exception must not cross a signal handler's frame: a region opened
  // before the fault being handled is reached with siglongjmp.
  if (state.signal_depth > target->signal_depth) {
    target->code = code;
    state.top = target->outer;
    state.signal_depth = target->signal_depth;
    state.dispatch_depth = target->dispatch_depth;
    // No destructor runs on the way: the identity scopes taken inside the region are
    // given back here, so that its handler runs with the identity it was entered with.
    return_identity_to(target->identity);
    siglongjmp(target->jump, 1);
  }
  throw guarded_unwind{target, code};
}

void raise_record(EXCEPTION_RECORD& record, CONTEXT& context) {
  const dispatch_outcome outcome = dispatch_exception(record, context);
  if (outcome.unwind) unwind_to(outcome.target, record.ExceptionCode);
}

bool run_guarded(guarded_body_fn body, void* body_context, guarded_filter_fn filter, void* filter_context,
                 DWORD* code) {
  prepare_thread_for_faults();
  thread_dispatch_state& state = t_state;
  guarded_frame frame;
  frame.outer = state.top;
  frame.filter = filter;
  frame.filter_context = filter_context;
  frame.signal_depth = state.signal_depth;
  frame.dispatch_depth = state.dispatch_depth;
  frame.identity = innermost_identity();
  if (sigsetjmp(frame.jump, 0) != 0) {
    // A fault was taken by this region; the dispatcher has already made the
    // thread's state that of this region's caller.
    *code = frame.code;
    return false;
  }
  state.top = &frame;
  try {
    body(body_context);
  } catch (const guarded_unwind& unwind) {
    state.top = frame.outer;
    if (unwind.target != &frame) throw;
    *code = unwind.code;
    return false;
  } catch (abi::__forced_unwind&) {
    state.top = frame.outer;
    throw;
  } catch (...) {
    state.top = frame.outer;
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_CPP_THROW;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    CONTEXT context;
    RtlCaptureContext(&context);
    record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
    EXCEPTION_POINTERS pointers{&record, &context};
    if (filter(filter_context, &pointers) != EXCEPTION_EXECUTE_HANDLER) throw;
    *code = EXCEPTION_CPP_THROW;
    return false;
  }
  state.top = frame.outer;
  return true;
}

}  // namespace kvn::platform::detail

namespace kvn::platform {

namespace {

// A C++ exception that no handler catches: dispatched like an unhandled exception
// of its code before the process ends (the thrower's frames are still on the stack,
// as no handler was found). Without a current exception the process ends as a
// failed fast exit does.
[[noreturn]] void on_terminate() {
  std::exception_ptr current = std::current_exception();
  if (!current) terminate_for_exception(STATUS_STACK_BUFFER_OVERRUN);
  EXCEPTION_RECORD record{};
  CONTEXT context;
  RtlCaptureContext(&context);
  record.ExceptionCode = EXCEPTION_CPP_THROW;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  record.NumberParameters = 4;
  record.ExceptionInformation[0] = 0x19930520;  // the C++ exception record's magic number
  // The thrown object (an exception_ptr holds just its address); no throw information.
  void* object = nullptr;
  static_assert(sizeof(current) == sizeof(object));
  std::memcpy(&object, &current, sizeof(object));
  record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(object);
  record.ExceptionInformation[2] = 0;
  record.ExceptionInformation[3] = 0;
  detail::raise_record(record, context);
  terminate_for_exception(EXCEPTION_CPP_THROW);
}

}  // namespace

void install_terminate_dispatch() { std::set_terminate(&on_terminate); }

int exit_status_for_exception(DWORD code) {
  const int low = static_cast<int>(code & 0xFF);
  return low == 0 ? 255 : low;
}

void terminate_for_exception(DWORD code) { _exit(exit_status_for_exception(code)); }

bool run_guarded_probe(bool (*probe)()) {
  bool answer = false;
  const bool completed = guarded([&] { answer = probe(); }, execute_handler_filter);
  return completed && answer;
}

}  // namespace kvn::platform

void RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                    const ULONG_PTR* lpArguments) {
  EXCEPTION_RECORD record{};
  CONTEXT context;
  RtlCaptureContext(&context);
  record.ExceptionCode = dwExceptionCode;
  record.ExceptionFlags = dwExceptionFlags & EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  if (lpArguments != nullptr) {
    record.NumberParameters = std::min(nNumberOfArguments, EXCEPTION_MAXIMUM_PARAMETERS);
    std::memcpy(record.ExceptionInformation, lpArguments, record.NumberParameters * sizeof(ULONG_PTR));
  }
  // A debugger sees the exception first; DBG_CONTINUE from it ends the dispatch here.
  if (kvn::platform::detail::report_to_debugger(record, context, true) == DBG_CONTINUE) return;
  kvn::platform::detail::raise_record(record, context);
}

PVOID AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
  kvn::platform::prepare_thread_for_faults();
  return kvn::platform::detail::vectored_handlers().add(first != 0, handler);
}

ULONG RemoveVectoredExceptionHandler(PVOID registration) {
  return kvn::platform::detail::vectored_handlers().remove(registration) ? 1 : 0;
}

PVOID AddVectoredContinueHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
  kvn::platform::prepare_thread_for_faults();
  return kvn::platform::detail::continue_handlers().add(first != 0, handler);
}

ULONG RemoveVectoredContinueHandler(PVOID registration) {
  return kvn::platform::detail::continue_handlers().remove(registration) ? 1 : 0;
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  kvn::platform::prepare_thread_for_faults();
  return kvn::platform::detail::g_top_level_filter.exchange(filter);
}

LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* pointers) {
  const LPTOP_LEVEL_EXCEPTION_FILTER filter = kvn::platform::detail::g_top_level_filter.load();
  if (filter != nullptr && filter(pointers) == EXCEPTION_CONTINUE_EXECUTION) return EXCEPTION_CONTINUE_EXECUTION;
  return EXCEPTION_EXECUTE_HANDLER;
}

UINT SetErrorMode(UINT mode) { return kvn::platform::detail::g_error_mode.exchange(mode); }

UINT GetErrorMode() { return kvn::platform::detail::g_error_mode.load(); }
