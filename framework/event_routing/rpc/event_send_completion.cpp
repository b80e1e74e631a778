#include "framework/event_routing/rpc/event_send_completion.h"

#include <fmt/format.h>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"
#include "framework/event_routing/rpc/remote_exception.h"
#include "framework/log/log.h"
#include "framework/tasklib/basic_task.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/this_task_cancellation.h"

namespace kvn::event_routing::rpc::impl {
namespace {

constexpr const char* source_id = "3B9F52E7";
kvn::log::Location here(int line) { return kvn::log::make_location("event_r_rpc", source_id, line); }

constexpr const char* call_guard_name = "kvn::event_routing::rpc::CallEventRoutingSafe";

std::string Narrow(const std::wstring& text) {
  try {
    return kvn::to_narrow(text);
  } catch (const std::exception&) {
    return {};
  }
}


void LogWarning(const std::string& text) {
  if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(kvn::log::level::warning))
    kvn::log::LogText(logger, kvn::log::level::warning, here(__LINE__), text);
}

// The completion's value is a status of the runtime rather than the procedure's
// reply (the replies are 0, 1, 641 and HRESULTs; 1460 is the call's own time-out).
bool IsRuntimeFailure(DWORD value) {
  return value != 0 && value != 1 && value != 641 && value != 1460 && static_cast<LONG>(value) > 0;
}

void Fulfil(QueuedEvent& event, DWORD outcome) {
  try {
    event.done->set_value(outcome);
  } catch (const std::future_error&) {
    // Already fulfilled: the first outcome stands.
  }
}

// The continuation task of one send. Its body runs once whichever way it is reached:
// after the send task ended, or at once on the thread that cancels it before that.
class SendCompletionTask final : public kvn::tasklib::basic_task {
 public:
  SendCompletionTask(const std::string& name, std::weak_ptr<SendTask> sent, std::shared_ptr<QueuedEvent> event,
                     SendCompletionActions actions)
      : basic_task(name, kvn::tasklib::this_module_base()),
        sentWeak_(std::move(sent)),
        event_(std::move(event)),
        actions_(std::move(actions)) {}

  void prepare_continuation() override { sent_ = sentWeak_.lock(); }

  void body() override {
    std::shared_ptr<SendTask> sent = std::move(sent_);
    // Cancelled before it was handed over: the send task may still be running.
    if (!sent) sent = sentWeak_.lock();
    std::shared_ptr<QueuedEvent> event = std::move(event_);
    SendCompletionActions actions = std::move(actions_);
    if (event) CompleteEventSend(sent, event, actions);
  }

 private:
  std::weak_ptr<SendTask> sentWeak_;
  std::shared_ptr<SendTask> sent_;
  std::shared_ptr<QueuedEvent> event_;
  SendCompletionActions actions_;
};

}  // namespace

void LogFailure(const kvn::log::Location& where, const std::exception& e, const std::string& text) {
  auto logger = kvn::log::GetLogger();
  if (!logger) return;
  const bool fatal = dynamic_cast<const kvn::exceptions::fatal*>(&e) != nullptr;
  kvn::log::LogExceptionText(logger, fatal ? kvn::log::level::fatal : kvn::log::level::error, where, e, text);
}

std::int64_t WholeProcessorSeconds(const kvn::tasklib::run_statistics& statistics) noexcept {
  constexpr std::uint64_t ticks_per_second = 10'000'000;
  // Each part is divided first, so that the sum cannot overflow.
  const std::uint64_t whole = statistics.kernel_time / ticks_per_second + statistics.user_time / ticks_per_second +
                              (statistics.kernel_time % ticks_per_second + statistics.user_time % ticks_per_second) /
                                  ticks_per_second;
  return static_cast<std::int64_t>(whole);
}

void CompleteEventSend(const std::shared_ptr<SendTask>& sent, const std::shared_ptr<QueuedEvent>& event,
                       const SendCompletionActions& actions) {
  if (sent) event->cpuSeconds += WholeProcessorSeconds(sent->get_statistics());
  const bool quiet = event->monitoringCopy;
  const std::string target = Narrow(event->target.connectionString);
  bool retried = false;
  // Run as a continuation, the send task has finished its body (its ended state is
  // set just after its continuations were handed over); run by a cancellation before
  // that, cancellation is requested and the task is not asked for its value.
  if (kvn::tasklib::this_task_cancellation().is_canceled() || !sent) {
    Fulfil(*event, send_cancelled);
  } else {
    try {
      const DWORD outcome = kvn::tasklib::task<std::uint32_t>(sent).get();
      // A failure of the runtime is a failed call (not a structured exception here:
      // this runs outside any call guard).
      if (IsRuntimeFailure(outcome)) {
        if (quiet) throw rpc_call_failed(call_guard_name, static_cast<int>(outcome));
        RpcCallFailed(call_guard_name, outcome);
      }
      if (outcome != 0 && !quiet)
        LogWarning(fmt::format("Sending event {} to {} failed with error code {}", event->path, target, outcome));
      Fulfil(*event, outcome);
    } catch (const kvn::tasklib::canceled_exception&) {
      Fulfil(*event, send_cancelled);
    } catch (const rpc_call_failed& e) {
      if (actions.retry && actions.retry(event)) {
        retried = true;
      } else {
        if (!quiet) LogFailure(here(__LINE__), e, fmt::format("Sending event {} to {} failed after retry.", event->path, target));
        Fulfil(*event, send_failed_after_retry);
      }
    } catch (const std::exception& e) {
      if (!quiet) LogFailure(here(__LINE__), e, fmt::format("Sending event {} to {} failed.", event->path, target));
      try {
        event->done->set_exception(std::current_exception());
      } catch (const std::future_error&) {
      }
    }
  }
  if (!retried && actions.report) actions.report(*event);
}

std::shared_ptr<kvn::tasklib::basic_task> AppendSendCompletion(
    const kvn::tasklib::task<std::uint32_t>& sent,
    const std::shared_ptr<kvn::tasklib::task_container_low_level_ifc>& container, const std::string& name,
    std::shared_ptr<QueuedEvent> event, SendCompletionActions actions) {
  auto completion = std::make_shared<SendCompletionTask>(name, std::weak_ptr<SendTask>(sent.get_task()),
                                                         std::move(event), std::move(actions));
  completion->add_to_container(container);
  sent.get_task()->append_continuation(completion);
  return completion;
}

}  // namespace kvn::event_routing::rpc::impl
