#include "platform/sync/detail/sync_state.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/base/errors.h"

namespace kvn::platform::detail {

void init_sync_state(sync_state& state) {
  std::memset(static_cast<void*>(&state), 0, sizeof(state));
  new (&state.change) futex_word(0);
  new (&state.sleepers) futex_word(0);
  init_shared_mutex(&state.lock);
}

sync_state_guard::sync_state_guard(const sync_storage& storage, const deadline& until)
    : state_(*storage.state), named_(storage.named) {
  if (named_) {
    outcome_ = lock_shared_mutex(state_.lock, storage.record, until);
    return;
  }
  // Process memory: only this process's threads hold the lock, for a few stores.
  // The guarded sections only store a few fields, so a holder that died inside one
  // left them consistent enough to go on.
  if (pthread_mutex_lock(&state_.lock) == EOWNERDEAD) pthread_mutex_consistent(&state_.lock);
  outcome_ = shared_lock_outcome::held;
}

sync_state_guard::~sync_state_guard() {
  if (!held()) return;
  if (named_)
    unlock_shared_mutex(state_.lock);
  else
    pthread_mutex_unlock(&state_.lock);
}

sync_open_result open_sync_state(LPCWSTR name, named_kind kind, named_disposition how,
                                 const std::function<void(sync_state&)>& init) {
  sync_open_result result;
  if (name == nullptr || *name == L'\0') {
    auto* state = static_cast<sync_state*>(::operator new(sizeof(sync_state), std::align_val_t{16}));
    init_sync_state(*state);
    init(*state);
    result.storage.state = state;
    result.storage.owner = std::shared_ptr<void>(state, [](void* p) {
      auto* s = static_cast<sync_state*>(p);
      pthread_mutex_destroy(&s->lock);
      ::operator delete(p, std::align_val_t{16});
    });
    return result;
  }
  named_open_result opened = open_named_record(name, kind, how, [&](void* payload) {
    auto* state = static_cast<sync_state*>(payload);
    init_sync_state(*state);
    init(*state);
  });
  if (!opened.record) {
    result.error = opened.error;
    return result;
  }
  result.existed = opened.existed;
  result.storage.state = static_cast<sync_state*>(opened.record->payload());
  result.storage.named = true;
  result.storage.record = {opened.record->file_device(), opened.record->file_inode()};
  result.storage.owner = std::move(opened.record);
  return result;
}

}  // namespace kvn::platform::detail
