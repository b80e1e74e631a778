// Where a named event, mutex or semaphore keeps its shared record in the machine
// folder, and its lock's place in it, for tests that cut or garble a record.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/machine.h"

namespace kvn::platform::test_support {

// The record's lock: the first field of the payload, 2048 bytes into the file.
constexpr std::size_t record_lock_word = 2048;
constexpr std::size_t record_lock_type_word = 2048 + offsetof(pthread_mutex_t, __data.__kind);
// A thread id above any pid_max: a lock word naming it is held by no thread.
constexpr std::uint32_t record_no_thread = 0x3ffffff0;

inline std::string record_path(const std::string& name) {
  return machine::current().root() + "/objects/n-" + name;
}

}  // namespace kvn::platform::test_support
