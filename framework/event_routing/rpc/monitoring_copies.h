// The copies of one monitoring channel on their way to its tool.
//
// The monitor callbacks run on the threads that route the monitored messages, so
// they only hand a copy over: each channel keeps a bounded queue, and one sender task
// at a time (on the task processor) sends the channel's copies in order, waiting for
// each one's outcome however long it takes (a copy that a stopped tool routes once it
// resumes is received, never also dropped). A tool that stops reading thus holds up
// its own channel's sender, never the monitored process. A copy that finds the queue full, or whose
// send fails, is dropped and counted on its channel; the channel logs one line when
// it starts failing, and one more only after a copy went through again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "framework/event_routing/rpc/endpoint_descr.h"
#include "framework/event_routing/rpc/rpc_endpoint_ifc.h"

namespace kvn::event_routing::rpc::impl {

// The copies of one channel that may wait for its sender; a copy beyond is dropped.
inline constexpr std::size_t monitoring_copy_queue_bound = 64;

class ChannelCopies final : public std::enable_shared_from_this<ChannelCopies> {
 public:
  // `endpoint`: the local endpoint the copies go through (empty: every copy is
  // dropped); `requester`: the tool's endpoint (in session 0); `copyPath`: the event
  // path of the copies.
  ChannelCopies(std::shared_ptr<IRpcEndpoint> endpoint, endpoint_descr requester, std::string copyPath);
  ChannelCopies(const ChannelCopies&) = delete;
  ChannelCopies& operator=(const ChannelCopies&) = delete;

  // Hands one copy (the event data to send under the copy path) to the sender;
  // returns without waiting for the tool. Dropped and counted when the queue holds
  // its bound or the channel has no endpoint; discarded once stopped.
  void Offer(ConstDataHolder data) noexcept;
  // Counts a copy that could not be made, for `reason`.
  void Drop(const std::string& reason) noexcept;
  // Discards the waiting copies and every later one (the channel is gone). A copy
  // already being sent may still go; this does not wait for it.
  void Stop() noexcept;
  // Copies dropped so far.
  std::uint64_t Dropped() const noexcept { return dropped_.load(); }

  const std::string& CopyPath() const noexcept { return copyPath_; }

 private:
  // The sender task's body: sends waiting copies in order until none is left.
  void Drain() noexcept;
  // Sends one copy; false with the reason when it failed.
  bool SendOne(const ConstDataHolder& data, std::string& reason) noexcept;
  void Failed(const std::string& reason) noexcept;
  void Sent() noexcept;
  // Tells the tests' observer that the channel's sender is done for good.
  void ReportFinished() noexcept;

  const std::shared_ptr<IRpcEndpoint> endpoint_;
  const endpoint_descr requester_;
  const std::string copyPath_;
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex lock_;
  std::deque<ConstDataHolder> waiting_;
  bool sending_ = false;  // a sender task is on its way or running
  bool stopped_ = false;
  bool failing_ = false;  // logged already; cleared when a copy went through with none waiting
};

}  // namespace kvn::event_routing::rpc::impl
