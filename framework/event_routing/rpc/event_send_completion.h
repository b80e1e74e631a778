// The end of one event send to one target: the continuation of the send task turns
// the way that task ended into the send's outcome (a 32-bit code in the event's
// promise), starts the one retry after a failed call, and reports the finished send
// to the event monitors.
//
// The promise is fulfilled exactly once on every path. A continuation made with a
// task library lambda would not run its body at all once cancellation reached it
// before it started (the library checks for cancellation first and throws), and the
// promise would go unset; so the completion is a task of its own whose body always
// runs, also when it is cancelled before it started (the library then runs it at once
// on the cancelling thread), and gives 1223 then.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/universal_timeout.h"
#include "framework/event_routing/rpc/endpoint_descr.h"
#include "framework/event_routing/rpc/rpc_endpoint_ifc.h"
#include "framework/log/log_location.h"
#include "framework/tasklib/task.h"

namespace kvn::event_routing::rpc::impl {

// One event on its way to one target; owned by one task at a time.
struct QueuedEvent {
  full_endpoint_descr target;
  std::string path;
  ConstDataHolder data;
  std::vector<std::uint8_t> routingParameters;
  kvn::threading::universal_timeout timeout;
  std::shared_ptr<std::promise<DWORD>> done;
  std::int64_t startCounter = 0;
  std::int64_t cpuSeconds = 0;  // whole seconds of processor time of the send tasks
  // A monitoring copy: its sender counts and logs failures per channel, so the send
  // writes none of its own log lines.
  bool monitoringCopy = false;
};

// Outcome codes of a send.
inline constexpr DWORD send_cancelled = 1223;
inline constexpr DWORD send_failed_after_retry = 1726;

// Logs a failed send: `e` with `text` at the error level (a fatal error at the fatal
// level) at `where`, when the process has a logger.
void LogFailure(const kvn::log::Location& where, const std::exception& e, const std::string& text);

// The processor time recorded in a task's run statistics (kernel plus user time, in
// 100-ns units) as whole seconds, the fraction dropped.
std::int64_t WholeProcessorSeconds(const kvn::tasklib::run_statistics& statistics) noexcept;

struct SendCompletionActions {
  // Starts the one retry of the event over a fresh secure context; false when it
  // can't be started (the endpoint is gone). Empty: this send was the retry.
  std::function<bool(const std::shared_ptr<QueuedEvent>&)> retry;
  // Reports the finished send to the event monitors (empty: nobody to report to).
  std::function<void(const QueuedEvent&)> report;
};

using SendTask = kvn::tasklib::task<std::uint32_t>::impl_type;

// The completion itself, run by the task that AppendSendCompletion makes: adds the
// send task's processor time, then sets the outcome: 1223 when the send task was
// cancelled or cancellation of the task running this is requested (`sent` empty
// counts as that);
// else the task's value (a runtime failure or a thrown rpc_call_failed starts the
// retry, or gives 1726 after it; another exception is stored). Reports unless a
// retry was started.
void CompleteEventSend(const std::shared_ptr<SendTask>& sent, const std::shared_ptr<QueuedEvent>& event,
                       const SendCompletionActions& actions);

// Appends the completion of `event` to `sent` as its continuation, kept by
// `container` and named `name`; returns the completion's task.
std::shared_ptr<kvn::tasklib::basic_task> AppendSendCompletion(
    const kvn::tasklib::task<std::uint32_t>& sent,
    const std::shared_ptr<kvn::tasklib::task_container_low_level_ifc>& container, const std::string& name,
    std::shared_ptr<QueuedEvent> event, SendCompletionActions actions);

}  // namespace kvn::event_routing::rpc::impl
