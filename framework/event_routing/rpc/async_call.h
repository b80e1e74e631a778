// Asynchronous RPC calls: the call state with its completion event, the guarded start
// of each asynchronous procedure, and the completion task that turns the call's end
// into a task of the task library yielding the call's 32-bit result.
//
// A started call: (0, the completion task). The task's value is the procedure's reply
// when the call completed, 1460 when the time-out passed first (the call is cancelled
// abortively and completed before the task ends), or the runtime's status. A call that
// can't be started: (its status, an ended task holding it); nothing waits then.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "framework/core/universal_timeout.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"
#include "framework/tasklib/task.h"
#include "platform/rpc/rpc.h"

namespace kvn::tasklib {
class task_container;
}

namespace kvn::event_routing::rpc {

class RpcAsyncStateWithEvent {
 public:
  // A fresh state (112 bytes, event notification) with a new manual-reset unnamed
  // event. Throws kvn::exceptions::error "::CreateEvent failed." or
  // "::RpcAsyncInitializeHandle failed.".
  RpcAsyncStateWithEvent();

  PRPC_ASYNC_STATE get() const noexcept { return state_.get(); }
  HANDLE event() const noexcept;

 private:
  std::shared_ptr<void> event_;           // closes the event with its last holder
  std::shared_ptr<RPC_ASYNC_STATE> state_;  // completes a call still pending when it goes
};

using async_call_result = std::pair<std::uint32_t, kvn::tasklib::task<std::uint32_t>>;

// The completion task of a started call, kept by `container`, named `name`; it runs on
// the global task processor when the state's event is signalled or `timeout` passed.
// Throws kvn::exceptions::error when the wait can't be registered.
kvn::tasklib::task<std::uint32_t> RegisterAsyncCompleteCall(const std::string& name, RpcAsyncStateWithEvent state,
                                                            const std::shared_ptr<kvn::tasklib::task_container>& container,
                                                            kvn::threading::universal_timeout timeout);

// The asynchronous procedures ("CallSendEvent <path>", "CallSendRequest <path>",
// "CallSendSnowball <path>", "SendAdHocEvent <path>"). The [out] locations of requests
// and snowballs are written inside the completion task and must stay valid until it
// ended; a task cancelled before it ran completes its call when the task object goes
// (a reply that had arrived is then still written), so they must outlive the task
// object too.
async_call_result CallSendEvent(RpcAsyncStateWithEvent state, void* context, const std::string& path,
                                const wire_data& data, const wire_data& params,
                                const std::shared_ptr<kvn::tasklib::task_container>& container,
                                kvn::threading::universal_timeout timeout);
async_call_result CallSendRequest(void* context, const std::string& path, const wire_data& data, wire_out_data* out,
                                  wire_out_data* error, const wire_data& params,
                                  const std::shared_ptr<kvn::tasklib::task_container>& container,
                                  kvn::threading::universal_timeout timeout);
async_call_result CallSendSnowball(void* context, const std::string& path, const wire_data& data,
                                   const wire_data& currentOut, wire_out_data* newOut, const wire_data& currentError,
                                   wire_out_data* newError, const wire_data& params,
                                   const std::shared_ptr<kvn::tasklib::task_container>& container,
                                   kvn::threading::universal_timeout timeout);
async_call_result CallSendAdHocEvent(RpcAsyncStateWithEvent state, handle_t binding, const std::string& path,
                                     const wire_data& data, const wire_data& params,
                                     const std::shared_ptr<kvn::tasklib::task_container>& container,
                                     kvn::threading::universal_timeout timeout);

}  // namespace kvn::event_routing::rpc
