// Where a named event, mutex or semaphore keeps its shared record in the machine
// folder, and the places of its state's words in it, for tests that cut or garble a
// record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/machine.h"
#include "platform/sync/detail/sync_state.h"

namespace kvn::platform::test_support {

// The record's state: the payload, 2048 bytes into the file.
constexpr std::size_t kPayload = 2048;
// The record's magic (the first word of its header) and the mutex's owner word.
constexpr std::size_t kMagic = 0;
constexpr std::size_t kOwnerWord = kPayload + offsetof(detail::sync_state, owner);
// A semaphore's maximum: a value below 1 is one no call leaves, and none can be told
// from what is left.
constexpr std::size_t kSemaphoreMaximum = kPayload + offsetof(detail::sync_state, maximum);
// Where the earlier layout kept its mutex's lock word (the holder's thread id).
constexpr std::size_t kOldLockWord = kPayload;

inline std::string record_path(const std::string& name) {
  return machine::current().root() + "/objects/n-" + name;
}

}  // namespace kvn::platform::test_support
