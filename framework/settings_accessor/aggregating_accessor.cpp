// The aggregating accessor: reads through the layers, the table of known
// answers, the forwarding of the layers' changes and the hand-over between stacks.
#include "framework/settings_accessor/aggregating_accessor.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "framework/core/srw_guards.h"

namespace kvn::settings_accessor {
namespace {

// Builds the table key, for example a/b\k for section a/b and key k. TakeOverFrom later splits it
// again at the first backslash.
std::wstring known_key(std::wstring_view section, std::wstring_view key) {
  std::wstring text;
  text.reserve(section.size() + 1 + key.size());
  text.append(section);
  text.push_back(L'\\');
  text.append(key);
  return text;
}

}  // namespace

aggregating_accessor::aggregating_accessor() : AccessorBase(kRead), gate_(std::make_shared<forward_gate>()) {
  gate_->target = this;
}

aggregating_accessor::~aggregating_accessor() {
  {
    const threading::srw_exclusive_lock lock(gate_->lock);
    // This has to come first: once the target is null no forward can enter, so the callback and
    // the layers can be taken apart below.
    gate_->target = nullptr;
  }
  {
    const threading::srw_exclusive_lock lock(callback_lock_);
    callback_ = nullptr;
  }
  std::vector<std::shared_ptr<AccessorBase>> released;
  {
    const threading::srw_exclusive_lock lock(layers_lock_);
    for (const auto& layer : layers_) layer->SetChangeCallback(ChangeCallback());
    released.swap(layers_);
  }
  // The layers are let go outside the lock: an ending layer may wait for a
  // delivery of its own that is on its way into this stack.
}

void aggregating_accessor::AddAccessor(const std::shared_ptr<AccessorBase>& layer) {
  std::size_t count;
  {
    const threading::srw_shared_lock lock(layers_lock_);
    count = layers_.size();
  }
  // The index the layer is about to get. It stays bound to the layer's callback and must match its
  // place in layers_, because forward compares it with the position that answered a read.
  const auto position = static_cast<std::uint8_t>(count);
  // The callback holds the gate and not the stack, so a layer that outlives the stack still has a
  // valid lock and target to look at. It is set while layers_lock_ is free, since a delivery needs
  // that lock in forward.
  layer->SetChangeCallback([gate = gate_, position](ChangeType type, std::wstring_view section,
                                                     std::wstring_view key, const settings_lite::Value& value) {
    const threading::srw_shared_lock lock(gate->lock);
    if (gate->target != nullptr) gate->target->forward(position, type, section, key, value);
  });
  const threading::srw_exclusive_lock lock(layers_lock_);
  layers_.push_back(layer);
}

std::optional<StoredValue> aggregating_accessor::Read(std::wstring_view section, std::wstring_view key) {
  was_read_.exchange(true);
  std::optional<StoredValue> answer;
  const threading::srw_shared_lock lock(layers_lock_);
  // The layer count stands for "no layer answered". With three layers, an answer from the second
  // leaves position 1, and no answer leaves 3.
  std::size_t position = layers_.size();
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    try {
      answer = layers_[i]->Read(section, key);
    } catch (const std::exception&) {
      answer.reset();
    }
    if (answer) {
      position = i;
      break;
    }
  }
  // A miss is remembered too, so that forward can tell a value that has newly appeared from a key
  // nobody has read. Once the external watch is stopped the table is no longer kept up, and
  // forward reads again instead.
  if (ExternalWatchEnabled()) {
    std::wstring text = known_key(section, key);
    const std::lock_guard guard(known_values_mutex_);
    known_values_[std::move(text)] = known_value{static_cast<std::uint8_t>(position), answer};
  }
  return answer;
}

// Hands out a shared pointer so that the caller works on the layer with layers_lock_ released; a
// write can set off a change that comes back through forward, which takes that lock itself.
std::shared_ptr<AccessorBase> aggregating_accessor::only_layer() {
  std::shared_ptr<AccessorBase> layer;
  {
    const threading::srw_shared_lock lock(layers_lock_);
    if (layers_.size() == 1) layer = layers_.front();
  }
  if (layer == nullptr) throw std::runtime_error("Operation not supported");
  return layer;
}

void aggregating_accessor::Write(std::wstring_view section, std::wstring_view key, const StoredValue& value) {
  only_layer()->Write(section, key, value);
}

void aggregating_accessor::DeleteSection(std::wstring_view section) { only_layer()->DeleteSection(section); }

void aggregating_accessor::DeleteValue(std::wstring_view section, std::wstring_view key) {
  only_layer()->DeleteValue(section, key);
}

std::vector<std::wstring> aggregating_accessor::Enumerate(std::wstring_view section) {
  was_read_.exchange(true);
  std::vector<std::wstring> names;
  const threading::srw_shared_lock lock(layers_lock_);
  for (const auto& layer : layers_) {
    for (std::wstring& name : layer->Enumerate(section))
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

void aggregating_accessor::StopExternalWatch() {
  // The stack's own switch goes first, so that Read and forward stop relying on the table before
  // the layers stop reporting.
  AccessorBase::StopExternalWatch();
  const threading::srw_shared_lock lock(layers_lock_);
  for (const auto& layer : layers_) layer->StopExternalWatch();
}

void aggregating_accessor::StopWriteNotifications() {
  AccessorBase::StopWriteNotifications();
  const threading::srw_shared_lock lock(layers_lock_);
  for (const auto& layer : layers_) layer->StopWriteNotifications();
}

void aggregating_accessor::SetChangeCallback(const ChangeCallback& callback) {
  ChangeCallback replacement(callback);
  // Unlike the base class, this waits for a forward under way, because forward holds the lock
  // while it calls. It must therefore not be called from inside such a callback, which would wait
  // for itself.
  const threading::srw_exclusive_lock lock(callback_lock_);
  callback_.swap(replacement);
  replacement = nullptr;
}

// Expects callback_ to be set and, when reached from forward, callback_lock_ to be held shared.
// The Read also refreshes the table entry while the external watch is on.
void aggregating_accessor::pass_on_read(std::wstring_view section, std::wstring_view key) {
  const std::optional<StoredValue> now = Read(section, key);
  if (now) callback_(ChangeType::Modified, section, key, now->value);
  else callback_(ChangeType::Removed, section, key, settings_lite::Value());
}

void aggregating_accessor::forward(std::uint8_t position, ChangeType type, std::wstring_view section,
                                   std::wstring_view key, const settings_lite::Value& value) {
  const threading::srw_shared_lock lock(callback_lock_);
  if (!callback_) return;
  std::size_t count;
  {
    const threading::srw_shared_lock layers(layers_lock_);
    count = layers_.size();
  }
  // With a single layer nothing can hide its changes, so they pass unaltered, Added included, and
  // the table is not consulted.
  if (count == 1) {
    callback_(type, section, key, value);
    return;
  }
  if (!ExternalWatchEnabled()) {
    pass_on_read(section, key);
    return;
  }
  // Only the decision is made under the mutex and the callback runs after it is released:
  // pass_on_read ends in Read, which locks the same non-recursive mutex.
  enum class outcome { reread, report, ignore } result;
  {
    const std::wstring text = known_key(section, key);
    const std::lock_guard guard(known_values_mutex_);
    const auto found = known_values_.find(text);
    if (found == known_values_.end()) {
      result = outcome::reread;
    } else if (!found->second.value) {
      found->second = known_value{position, StoredValue(value)};
      result = outcome::report;
    } else if (found->second.position < position) {
      // A layer nearer the front answers this key. If layer 0 gave the known value, a change in
      // layer 1 does not alter what a read returns.
      result = outcome::ignore;
    } else if (type == ChangeType::Removed) {
      // A later layer may now show through. If layers 0 and 1 both hold the key and layer 0 loses
      // it, the reread finds layer 1's value and reports Modified, not Removed.
      found->second = known_value{0, std::nullopt};
      result = outcome::reread;
    } else {
      found->second = known_value{position, StoredValue(value)};
      result = outcome::report;
    }
  }
  switch (result) {
    case outcome::report:
      // Added is not passed on from a stack of several layers; the callback sees Modified for a
      // value and Removed for an empty one.
      callback_(value.IsEmpty() ? ChangeType::Removed : ChangeType::Modified, section, key, value);
      break;
    case outcome::reread: pass_on_read(section, key); break;
    case outcome::ignore: break;
  }
}

void aggregating_accessor::TakeOverFrom(aggregating_accessor& previous) {
  std::vector<std::pair<std::wstring, known_value>> known;
  {
    const std::lock_guard guard(previous.known_values_mutex_);
    // Works on a copy so that the previous stack's mutex is not held during the reads and
    // callbacks below.
    known.assign(previous.known_values_.begin(), previous.known_values_.end());
  }
  for (const auto& [text, entry] : known) {
    const std::size_t split = text.find(L'\\');
    const std::wstring_view whole(text);
    const std::wstring_view section = whole.substr(0, split);
    std::wstring_view key;
    if (split != std::wstring::npos) {
      key = whole.substr(split + 1);
      key = key.substr(0, key.find(L'\\'));
    }
    // Reading through this stack also fills its own table, so later changes to these keys are
    // judged against a known answer.
    const std::optional<StoredValue> now = Read(section, key);
    // When both stacks have a value, only the values are compared, not the attributes; when just
    // one has, they differ; when neither has, there is nothing to report.
    const bool differs =
        entry.value && now ? !(now->value == entry.value->value) : entry.value.has_value() != now.has_value();
    // The callback is set before the hand-over; without one there is nobody to tell.
    if (!differs || !callback_) continue;
    if (now) callback_(ChangeType::Modified, section, key, now->value);
    else callback_(ChangeType::Removed, section, key, settings_lite::Value());
  }
  // The names are dropped; the call is made to reach each layer. It also sets was_read_ here, so a
  // later hand-over from this stack does the same.
  if (previous.was_read_.load()) Enumerate(L"");
}

}  // namespace kvn::settings_accessor
