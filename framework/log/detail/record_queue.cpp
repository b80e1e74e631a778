/*
 * Passes ownership of records between unique_ptr and the raw pointers that the lock-free queue
 * stores.
 */
#include "framework/log/detail/record_queue.h"

namespace kvn::log::detail {

record_queue::~record_queue() {
  // The returned unique_ptr is a temporary, so each turn frees its record.
  while (pop() != nullptr) {
  }
}

void record_queue::push(std::unique_ptr<log_record> record) noexcept {
  log_record* raw = record.release();
  while (!queue_.bounded_push(raw)) pop();
}

std::unique_ptr<log_record> record_queue::pop() noexcept {
  log_record* raw = nullptr;
  if (!queue_.pop(raw)) return nullptr;
  return std::unique_ptr<log_record>(raw);
}

}  // namespace kvn::log::detail
