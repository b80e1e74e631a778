/*
 * Starts asynchronous RPC calls and turns their end into tasks. Each call function runs its start
 * procedure under a guard that yields a status, and a shared step then either registers a
 * completion task or returns an already ended one. The call state moves along this path into the
 * task body, which collects the reply once the event is signalled or the time-out passes. The
 * state must therefore live as long as the runtime may use it, and its deleter covers the case
 * where the body never runs.
 */
#include "framework/event_routing/rpc/async_call.h"

#include <new>

#include "framework/core/exceptions.h"
#include "framework/tasklib/task_container.h"
#include "framework/tasklib/task_with_wait_object.h"
#include "framework/tasklib/tasks_module_access.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

namespace kvn::event_routing::rpc {
namespace {

constexpr std::uint32_t status_timed_out = 1460;  // ERROR_TIMEOUT

// Runs a start; any exception of it becomes a status, as a failed start does.
template <typename Start>
RPC_STATUS GuardedStart(Start&& start) noexcept {
  // The function is noexcept, so nothing may leave it; both handlers give a non-zero status, which
  // sends Started down the same path as a start the runtime refused.
  try {
    return start();
  } catch (const std::bad_alloc&) {
    return RPC_S_OUT_OF_MEMORY;
  } catch (...) {
    return RPC_S_CALL_FAILED_DNE;
  }
}

async_call_result Started(RPC_STATUS status, const std::string& name, RpcAsyncStateWithEvent state,
                          const std::shared_ptr<kvn::tasklib::task_container>& container,
                          kvn::threading::universal_timeout timeout) {
  // The call is already running here. If the registration throws, dropping the last holder of the
  // state cancels the call through the state's deleter.
  if (status == RPC_S_OK) return {0, RegisterAsyncCompleteCall(name, std::move(state), container, timeout)};
  const auto code = static_cast<std::uint32_t>(status);
  // The code appears both in the pair and as the task's value, so a caller may look at either one.
  return {code, kvn::tasklib::make_ended_task(kvn::tasklib::get_task_processor(), code)};
}

}  // namespace

RpcAsyncStateWithEvent::RpcAsyncStateWithEvent() {
  // Manual reset matters: the completion body tests the event again after the task's own wait has
  // seen it, and an auto-reset event would already be cleared by then.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) throw kvn::exceptions::error(static_cast<int>(GetLastError()), "::CreateEvent failed.");
  event_ = std::shared_ptr<void>(static_cast<void*>(event), [](void* handle) { CloseHandle(static_cast<HANDLE>(handle)); });
  auto* raw = new RPC_ASYNC_STATE{};
  // A state that goes while its call is still pending (its completion task was
  // cancelled before it ran) cancels and completes the call first, so that the
  // runtime never signals or writes through a state that is gone.
  state_ = std::shared_ptr<RPC_ASYNC_STATE>(raw, [keep = event_](RPC_ASYNC_STATE* s) {
    // The state is created zeroed, and a non-null value here is taken as the mark of a call the
    // runtime still holds.
    if (s->RuntimeInfo != nullptr) {
      RpcAsyncCancelCall(s, TRUE);
      ULONG reply = 0;
      RpcAsyncCompleteCall(s, &reply);
    }
    delete s;
  });
  // The state already belongs to state_, so a throw below frees both it and the event. The
  // notification fields are filled in after this call because it prepares the structure for them.
  const RPC_STATUS status = RpcAsyncInitializeHandle(raw, sizeof(RPC_ASYNC_STATE));
  if (status != RPC_S_OK) throw kvn::exceptions::error(status, "::RpcAsyncInitializeHandle failed.");
  raw->UserInfo = nullptr;
  raw->NotificationType = RpcNotificationTypeEvent;
  raw->u.hEvent = event;
}

HANDLE RpcAsyncStateWithEvent::event() const noexcept { return static_cast<HANDLE>(event_.get()); }

kvn::tasklib::task<std::uint32_t> RegisterAsyncCompleteCall(const std::string& name, RpcAsyncStateWithEvent state,
                                                            const std::shared_ptr<kvn::tasklib::task_container>& container,
                                                            kvn::threading::universal_timeout timeout) {
  // Taken before the state moves into the body, since the moved-from state no longer has an event
  // to give.
  const HANDLE event = state.event();
  auto body = [state = std::move(state)](bool timedOut) -> std::uint32_t {
    // Asks the event itself and doesn't rely on timedOut. A reply that arrives just as the
    // time-out passes is thus still collected, and the task yields that reply, not 1460.
    if (WaitForSingleObject(state.event(), 0) != WAIT_OBJECT_0) {
      // The abortive cancel completes the call in the runtime at once (it signals the
      // event before it returns); the wait below is on this process only.
      RpcAsyncCancelCall(state.get(), TRUE);
      WaitForSingleObject(state.event(), INFINITE);
    }
    ULONG reply = 0;
    // Allowed only once the call has ended, which the event shows; this is also the step that
    // writes the [out] locations.
    const RPC_STATUS status = RpcAsyncCompleteCall(state.get(), &reply);
    if (status == RPC_S_OK) return reply;
    // Tested after success and before the raw status: a call cancelled for its time-out reports
    // 1460, whatever status the completion gave. Without a time-out the runtime's own status is
    // returned.
    if (timedOut) return status_timed_out;
    return static_cast<std::uint32_t>(status);
  };
  // The container is optional; without one, a null low-level container is passed on.
  return kvn::tasklib::create_wait_object_task(kvn::tasklib::get_task_processor(),
                                               container ? container->get_low_level() : nullptr, name, event, timeout,
                                               std::move(body));
}

async_call_result CallSendEvent(RpcAsyncStateWithEvent state, void* context, const std::string& path,
                                const wire_data& data, const wire_data& params,
                                const std::shared_ptr<kvn::tasklib::task_container>& container,
                                kvn::threading::universal_timeout timeout) {
  const RPC_STATUS status =
      GuardedStart([&] { return StartSendEvent5(state.get(), context, path.c_str(), data, params); });
  return Started(status, "CallSendEvent " + path, std::move(state), container, timeout);
}

async_call_result CallSendRequest(void* context, const std::string& path, const wire_data& data, wire_out_data* out,
                                  wire_out_data* error, const wire_data& params,
                                  const std::shared_ptr<kvn::tasklib::task_container>& container,
                                  kvn::threading::universal_timeout timeout) {
  // Created outside GuardedStart, so a failure to make the event or the state throws to the caller
  // and doesn't become a status in the result.
  RpcAsyncStateWithEvent state;
  const RPC_STATUS status =
      GuardedStart([&] { return StartSendRequest5(state.get(), context, path.c_str(), data, out, error, params); });
  return Started(status, "CallSendRequest " + path, std::move(state), container, timeout);
}

async_call_result CallSendSnowball(void* context, const std::string& path, const wire_data& data,
                                   const wire_data& currentOut, wire_out_data* newOut, const wire_data& currentError,
                                   wire_out_data* newError, const wire_data& params,
                                   const std::shared_ptr<kvn::tasklib::task_container>& container,
                                   kvn::threading::universal_timeout timeout) {
  RpcAsyncStateWithEvent state;
  // The current output and error go in beside the locations for their replacements, so the
  // procedure can build on the values so far.
  const RPC_STATUS status = GuardedStart([&] {
    return StartSendSnowball5(state.get(), context, path.c_str(), data, currentOut, newOut, currentError, newError,
                              params);
  });
  return Started(status, "CallSendSnowball " + path, std::move(state), container, timeout);
}

async_call_result CallSendAdHocEvent(RpcAsyncStateWithEvent state, handle_t binding, const std::string& path,
                                     const wire_data& data, const wire_data& params,
                                     const std::shared_ptr<kvn::tasklib::task_container>& container,
                                     kvn::threading::universal_timeout timeout) {
  // Works on a plain binding handle where the other three calls need an open context, so no
  // connection has to exist first.
  const RPC_STATUS status =
      GuardedStart([&] { return StartSendAdHocEvent(state.get(), binding, path.c_str(), data, params); });
  return Started(status, "SendAdHocEvent " + path, std::move(state), container, timeout);
}

}  // namespace kvn::event_routing::rpc
