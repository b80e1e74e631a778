/*
 * Queues the copies of a channel and sends them from a background task. Offer appends under lock_
 * and starts a task only when sending_ was false; the task runs Drain, which takes one copy at a
 * time, sends it outside the lock through SendOne and passes the outcome to Sent or Failed. lock_
 * guards waiting_, sending_, stopped_ and failing_, while dropped_ is atomic and can be read
 * without it. After Stop, the end of the channel is reported by whichever side leaves no sender
 * behind: Stop itself, Drain, or Offer when its task could not start.
 */
#include "framework/event_routing/rpc/monitoring_copies.h"

#include <utility>

#include "framework/core/text_conversion.h"
#include "framework/event_routing/rpc/monitoring.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/log/log.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/task_container.h"
#include "framework/tasklib/tasks_module_access.h"
#include "framework/tasklib/this_task_cancellation.h"

namespace kvn::event_routing::rpc::impl {
namespace {

constexpr const char* source_id = "5C08E93B";
kvn::log::Location here(int line) { return kvn::log::make_location("event_r_rpc", source_id, line); }
constexpr int warning_level = 5;

// A name that can't be converted becomes "?", so it costs neither the log line nor, in Offer, the
// start of the sender.
std::string Narrow(const std::wstring& text) {
  try {
    return kvn::to_narrow(text);
  } catch (const std::exception&) {
    return "?";
  }
}

// A copy carries exactly one routing parameter, so that it is never copied itself.
RoutingParameters CopyParameters() {
  RoutingParameters params;
  SetRoutingParameter(params, "do_not_monitor", std::int64_t{1});
  return params;
}

}  // namespace

ChannelCopies::ChannelCopies(std::shared_ptr<IRpcEndpoint> endpoint, endpoint_descr requester, std::string copyPath)
    : endpoint_(std::move(endpoint)), requester_(std::move(requester)), copyPath_(std::move(copyPath)) {}

void ChannelCopies::Offer(ConstDataHolder data) noexcept {
  if (!endpoint_) {
    Failed("the channel has no local endpoint to send it through.");
    return;
  }
  bool startSender = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_) return;  // the channel is gone: nothing is owed to it
    if (waiting_.size() < monitoring_copy_queue_bound) {
      waiting_.push_back(std::move(data));
      startSender = !sending_;
      sending_ = true;
      // An emptied holder marks the copy as accepted; one still set after the lock means the queue
      // was full. Failed takes lock_ itself, so it must be called out there.
      data.reset();
    }
  }
  if (data) {
    Failed("the tool does not take its copies (" + std::to_string(monitoring_copy_queue_bound) +
           " copies are waiting).");
    return;
  }
  if (!startSender) return;
  try {
    // The task owns a reference, so this object outlives its channel until Drain returns. It must
    // therefore be held by a shared_ptr.
    std::shared_ptr<ChannelCopies> self = shared_from_this();
    kvn::tasklib::create_task(kvn::tasklib::get_task_processor(),
                              kvn::tasklib::get_module_task_container()->get_low_level(),
                              "monitoring copies to " + Narrow(requester_.name), [self] { self->Drain(); });
  } catch (const std::exception& e) {
    // No sender could be started: what waits is lost.
    std::deque<ConstDataHolder> lost;
    bool finished = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      lost.swap(waiting_);
      // Cleared so that the next Offer tries to start a sender again; left set, later copies would
      // queue with nobody to send them.
      sending_ = false;
      finished = stopped_;
    }
    dropped_.fetch_add(lost.size());
    Failed(std::string("no sender could be started: ") + e.what());
    if (finished) ReportFinished();
  }
}

void ChannelCopies::Drop(const std::string& reason) noexcept { Failed(reason); }

void ChannelCopies::Stop() noexcept {
  std::deque<ConstDataHolder> discarded;  // released after the lock
  bool finished = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_) return;
    stopped_ = true;
    discarded.swap(waiting_);
    // With a sender still at work the report is left to it: Drain sees stopped_ on its next round.
    // The early return above keeps a second Stop from reporting again.
    finished = !sending_;
  }
  if (finished) ReportFinished();
}

void ChannelCopies::Drain() noexcept {
  for (;;) {
    ConstDataHolder data;
    bool finished = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // A cancelled sender (the process is ending) gives up what waits.
      if (!stopped_ && kvn::tasklib::this_task_cancellation().is_canceled()) {
        dropped_.fetch_add(waiting_.size());
        waiting_.clear();
      }
      if (stopped_ || waiting_.empty()) {
        // Cleared under the same lock that found the queue empty. Otherwise an Offer in between
        // would still see a sender, start none, and leave its copy waiting.
        sending_ = false;
        finished = stopped_;
      } else {
        data = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    if (!data) {
      // Reports true when the sender merely ran out of copies and a later Offer may start another,
      // false when the channel was stopped.
      ReportMonitoringChange("copies", copyPath_, !finished);
      return;
    }
    std::string reason;
    if (SendOne(data, reason))
      Sent();
    else
      Failed(reason);
  }
}

bool ChannelCopies::SendOne(const ConstDataHolder& data, std::string& reason) noexcept {
  try {
    if (auto* endpoint = dynamic_cast<RpcEndpoint*>(endpoint_.get())) {
      // This endpoint type returns a code, 0 for success, instead of relying on an exception.
      const DWORD outcome = endpoint->SendMonitoringCopy(requester_, copyPath_, data, CopyParameters());
      if (outcome == 0) return true;
      reason = "sending failed with code " + std::to_string(outcome) + ".";
      return false;
    }
    // Another kind of endpoint reports a failed send by throwing.
    endpoint_->BroadcastEvent(requester_, 0, copyPath_, data, CopyParameters());
    return true;
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "an exception of unknown type.";
  }
  return false;
}

void ChannelCopies::Failed(const std::string& reason) noexcept {
  dropped_.fetch_add(1);
  bool log = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Only the change from working to failing is logged: three failures in a row add 3 to dropped_
    // but write one line. The line is written after the lock is released, so logging holds up
    // neither Offer nor Drain.
    log = !failing_;
    failing_ = true;
  }
  if (!log) return;
  try {
    if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(warning_level))
      kvn::log::LogLine(logger, warning_level, here(__LINE__))
          << "Monitoring copies for '" << Narrow(requester_.name) << "' under '" << copyPath_
          << "' are being dropped: " << reason
          << " Further copies of this channel that fail are counted, not logged, until one goes through again.";
  } catch (...) {
  }
}

void ChannelCopies::Sent() noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  // Recovered only once the sender caught up: a tool that keeps falling behind
  // stays one failing channel instead of one line per copy that got through.
  if (waiting_.empty()) failing_ = false;
}

void ChannelCopies::ReportFinished() noexcept { ReportMonitoringChange("copies", copyPath_, false); }

}  // namespace kvn::event_routing::rpc::impl
