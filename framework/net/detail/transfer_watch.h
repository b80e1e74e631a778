// The watch of one request's transfer bounds (framework/net/transfer_bounds.h): a
// thread that follows the upload's progress and the wait for the answer, and calls
// `on_trip` once (closing the request, so the blocked WinHTTP call returns) when a
// bound is passed. The transport then reports the failure as ERROR_WINHTTP_TIMEOUT.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "framework/net/transfer_bounds.h"

namespace kvn::net::winhttp {

class transfer_watch {
 public:
  transfer_watch(TransferBounds bounds, std::function<void()> on_trip);
  ~transfer_watch();
  transfer_watch(const transfer_watch&) = delete;
  transfer_watch& operator=(const transfer_watch&) = delete;

  // The request body starts going out.
  void begin_upload();
  // `bytes` more of the body were accepted by the connection.
  void accepted(std::uint64_t bytes);
  // The body is out: the wait for the answer starts.
  void begin_answer();
  // The answer is in; nothing is watched any more.
  void end();
  // Why the request was ended, "" while no bound was passed.
  std::string tripped() const;

 private:
  enum class phase { idle, upload, answer, done };
  using clock = std::chrono::steady_clock;
  void run();
  void trip(std::string reason);

  TransferBounds bounds_;
  std::function<void()> on_trip_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  phase phase_ = phase::idle;
  bool stopping_ = false;
  clock::time_point phase_start_{};
  std::uint64_t accepted_ = 0;
  std::deque<std::pair<clock::time_point, std::uint64_t>> samples_;
  std::string tripped_;
  std::thread thread_;
};

}  // namespace kvn::net::winhttp
