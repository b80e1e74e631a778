// The logger's pending records: a lock-free multi-producer, multi-consumer queue
// of fixed capacity over a preallocated node pool. When it is full, the oldest
// record makes room for the newest.
#pragma once

#include <boost/lockfree/queue.hpp>

#include <cstddef>
#include <memory>

#include "framework/log/detail/log_record.h"

namespace kvn::log::detail {

class record_queue {
 public:
  static constexpr std::size_t capacity = 1024;

  record_queue() = default;
  // Frees every record still queued, unwritten.
  ~record_queue();
  record_queue(const record_queue&) = delete;
  record_queue& operator=(const record_queue&) = delete;

  // Queues `record`; while the queue is full, drops (frees) the oldest record.
  void push(std::unique_ptr<log_record> record) noexcept;
  // The oldest record; null when the queue is empty.
  std::unique_ptr<log_record> pop() noexcept;
  // Whether the queue is empty at this moment (exact only while nobody pushes).
  bool empty() const noexcept { return queue_.empty(); }

 private:
  boost::lockfree::queue<log_record*, boost::lockfree::capacity<capacity>> queue_;
};

}  // namespace kvn::log::detail
