// `kvn::types`: a holder of callbacks that hands out registration tokens; releasing
// a token unregisters its callback. Firing calls every callback still registered,
// in registration order, under the holder's recursive call mutex, so that once an
// unregistration has returned its callback neither runs nor will run.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace kvn::types {

class registrator_intf {
 public:
  virtual ~registrator_intf() = default;
  // Drops the registration; harmless when already dropped.
  virtual void unregister() = 0;
};

template <typename T>
class reg_holder;

class registration_token;

template <>
class reg_holder<void> {
 public:
  struct registration_entry {
    std::function<void()> callback;
    std::function<void()> on_unregister;
  };
  // Entries of one firing pass, taken under the list mutex.
  using snapshot_type = std::vector<std::weak_ptr<registration_entry>>;

  reg_holder();
  reg_holder(const reg_holder&) = delete;
  reg_holder& operator=(const reg_holder&) = delete;

  // Registers `callback`; `on_unregister` (may be empty) runs when the entry's last
  // owner drops it. Entries whose tokens were released are purged first.
  std::unique_ptr<registration_token> register_impl(std::function<void()> callback,
                                                    std::function<void()> on_unregister);

  // Calls every registered callback once, in registration order; callbacks
  // registered during the pass are not called in it. An entry with an empty
  // callback throws std::bad_function_call; a callback's exception ends the pass.
  void call_all();

  // The two halves of call_all, for owners that must take the snapshot together
  // with a state change of their own.
  snapshot_type snapshot();
  void call(const snapshot_type& entries);

  // Entries in the list, released ones included (they go at the next registration).
  std::size_t size_for_testing();

 private:
  std::list<std::weak_ptr<registration_entry>> entries_;
  std::mutex list_mutex_;
  // Shared with the tokens: a token may outlive its holder (a stopper destroyed
  // while a test still holds its registration).
  std::shared_ptr<std::recursive_mutex> call_mutex_;
};

class registration_token final : public registrator_intf {
 public:
  registration_token(std::shared_ptr<reg_holder<void>::registration_entry> entry,
                     std::shared_ptr<std::recursive_mutex> call_lock) noexcept
      : entry_(std::move(entry)), call_lock_(std::move(call_lock)) {}
  registration_token(const registration_token&) = delete;
  registration_token& operator=(const registration_token&) = delete;
  ~registration_token() override;

  void unregister() override;

 private:
  std::shared_ptr<reg_holder<void>::registration_entry> entry_;
  std::shared_ptr<std::recursive_mutex> call_lock_;
};

}  // namespace kvn::types
