// `kvn::settings_accessor::aggregating_accessor`: an ordered stack of accessors
// (layers) presented as one read-only accessor. A read is answered by the first
// layer that holds a value; the keys of a section are the union of the layers'
// keys. Changes reported by a layer are passed on only when they change what a
// read through the stack returns: the stack remembers, for every section and key
// read through it, which layer answered and what it answered. Writes and deletes
// are passed to the layer of a stack of exactly one layer and refused otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/core/nocase.h"
#include "framework/settings_accessor/accessor_base.h"
#include "platform/base/win_types.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::settings_accessor {

class aggregating_accessor : public AccessorBase {
 public:
  aggregating_accessor();
  // Clears its callback, detaches the layers' callbacks and releases the layers.
  ~aggregating_accessor() override;

  // Appends a layer (at most 255) and sets the layer's callback to the stack's
  // forwarder.
  void AddAccessor(const std::shared_ptr<AccessorBase>& layer);

  // A layer that fails with a standard exception counts as not having the value.
  std::optional<StoredValue> Read(std::wstring_view section, std::wstring_view key) override;
  // Passed to the only layer; std::runtime_error "Operation not supported" with
  // no layer or several.
  void Write(std::wstring_view section, std::wstring_view key, const StoredValue& value) override;
  void DeleteSection(std::wstring_view section) override;
  void DeleteValue(std::wstring_view section, std::wstring_view key) override;
  // The layers' names in layer order, each name once (compared with case).
  std::vector<std::wstring> Enumerate(std::wstring_view section) override;
  // Applied to the stack and to every layer.
  void StopExternalWatch() override;
  void StopWriteNotifications() override;
  // Replaces the callback under the callback lock.
  void SetChangeCallback(const ChangeCallback& callback) override;

  // Called on a new stack, its callback set, with the stack it replaces: reports
  // through the callback every value the previous stack had answered that this
  // one answers otherwise, and reads through every layer once when the previous
  // stack had been read.
  void TakeOverFrom(aggregating_accessor& previous);

 private:
  struct known_value {
    std::uint8_t position = 0;  // the answering layer; the layer count when none answered
    std::optional<StoredValue> value;
  };
  // What a layer's callback reaches the stack through. A delivery holds the gate
  // shared while it forwards; the ending stack clears the target under the gate
  // held exclusively, so it waits for a forward under way, and a delivery that
  // took the callback earlier and calls it later finds no target.
  struct forward_gate {
    SRWLOCK lock = SRWLOCK_INIT;
    aggregating_accessor* target = nullptr;
  };
  using known_map = std::unordered_map<std::wstring, known_value, strings::nocase::string_view_hasher,
                                       strings::nocase::string_view_equal>;

  std::shared_ptr<AccessorBase> only_layer();
  void forward(std::uint8_t position, ChangeType type, std::wstring_view section, std::wstring_view key,
               const settings_lite::Value& value);
  // Reads through the stack and passes on what it now answers.
  void pass_on_read(std::wstring_view section, std::wstring_view key);

  std::shared_ptr<forward_gate> gate_;
  std::vector<std::shared_ptr<AccessorBase>> layers_;
  SRWLOCK layers_lock_ = SRWLOCK_INIT;
  known_map known_values_;
  std::mutex known_values_mutex_;
  SRWLOCK callback_lock_ = SRWLOCK_INIT;
  ChangeCallback callback_;
  std::atomic<bool> was_read_{false};
};

}  // namespace kvn::settings_accessor
