/*
 * Runs a thread that checks one request's upload progress and answer time, and ends the request
 * when a bound is passed. The caller reports each phase and the bytes accepted; these calls update
 * state under one lock, and phase changes also wake the thread. When a bound is passed, the thread
 * stores the reason, calls on_trip once without the lock and finishes.
 */
#include "framework/net/detail/transfer_watch.h"

#include <fmt/format.h>

#include <algorithm>

namespace kvn::net::winhttp {

// The thread is the last member declared, so the lock, the condition and the phase it uses exist
// before it starts.
transfer_watch::transfer_watch(TransferBounds bounds, std::function<void()> on_trip)
    : bounds_(bounds), on_trip_(std::move(on_trip)), thread_([this] { run(); }) {}

transfer_watch::~transfer_watch() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The join waits for a running on_trip too, so on_trip must not destroy this object: the thread
  // would be joining itself.
  thread_.join();
}

void transfer_watch::begin_upload() {
  std::lock_guard guard(lock_);
  phase_ = phase::upload;
  phase_start_ = clock::now();
  samples_.clear();
  // The accepted count is not reset, so the first sample records where this upload starts.
  samples_.emplace_back(phase_start_, accepted_);
  changed_.notify_all();
}

void transfer_watch::accepted(std::uint64_t bytes) {
  std::lock_guard guard(lock_);
  // No wake-up is needed, as the thread samples the count at its own pace.
  accepted_ += bytes;
}

void transfer_watch::begin_answer() {
  std::lock_guard guard(lock_);
  phase_ = phase::answer;
  phase_start_ = clock::now();
  changed_.notify_all();
}

void transfer_watch::end() {
  std::lock_guard guard(lock_);
  phase_ = phase::done;
  changed_.notify_all();
}

std::string transfer_watch::tripped() const {
  std::lock_guard guard(lock_);
  return tripped_;
}

void transfer_watch::trip(std::string reason) {
  // Called with the lock released: on_trip closes WinHTTP handles.
  {
    std::lock_guard guard(lock_);
    // The phase may have changed to done since run released the lock; an answer that has just
    // arrived is then not cut off.
    if (!tripped_.empty() || phase_ == phase::done) return;
    // Stored before on_trip runs, so a caller whose blocked call returns because of it already
    // finds the reason.
    tripped_ = std::move(reason);
  }
  on_trip_();
}

void transfer_watch::run() {
  const auto window = std::chrono::milliseconds(std::max<std::int64_t>(bounds_.progress_window_ms, 1));
  // Samples of the accepted count are taken this often; the window is judged on them.
  const auto step = std::clamp<clock::duration>(window / 8, std::chrono::milliseconds(10), std::chrono::seconds(1));
  std::unique_lock guard(lock_);
  for (;;) {
    if (stopping_ || !tripped_.empty()) return;
    const auto now = clock::now();
    std::string reason;
    if (phase_ == phase::upload && bounds_.progress_window_ms > 0) {
      samples_.emplace_back(now, accepted_);
      // The newest sample at least a window old is the count the window started with.
      while (samples_.size() > 1 && now - samples_[1].first >= window) samples_.pop_front();
      // Nothing is judged before a full window has passed. With a window of 8000 ms and a sample
      // each second, the oldest sample kept is about 8 s old, and the growth since then must reach
      // progress_bytes.
      if (now - phase_start_ >= window && now - samples_.front().first >= window &&
          accepted_ - samples_.front().second < static_cast<std::uint64_t>(bounds_.progress_bytes))
        reason = fmt::format("The upload made too little progress: fewer than {} bytes accepted in {} ms.",
                             bounds_.progress_bytes, bounds_.progress_window_ms);
    } else if (phase_ == phase::answer && bounds_.answer_total_ms > 0 &&
               now - phase_start_ >= std::chrono::milliseconds(bounds_.answer_total_ms)) {
      reason = fmt::format("The answer took longer than {} ms in all.", bounds_.answer_total_ms);
    }
    if (!reason.empty()) {
      guard.unlock();
      trip(std::move(reason));
      return;
    }
    auto wait = step;
    if (phase_ == phase::answer && bounds_.answer_total_ms > 0)
      wait = std::min<clock::duration>(wait, phase_start_ + std::chrono::milliseconds(bounds_.answer_total_ms) - now);
    // Without a phase to time, the thread sleeps until a phase change or the destructor wakes it.
    if (phase_ == phase::idle || phase_ == phase::done) {
      changed_.wait(guard);
    } else {
      // The wait ends early at the answer's deadline, but lasts at least 1 ms so that a tiny
      // remainder does not make the loop spin.
      changed_.wait_for(guard, std::max<clock::duration>(wait, std::chrono::milliseconds(1)));
    }
  }
}

}  // namespace kvn::net::winhttp
