// The in-process debugger-output sink.
#include "platform/system/debug_output.h"

#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/utf16.h"

namespace kvn::platform {

namespace {

class debug_output_sink {
 public:
  int add(debug_output_listener listener) {
    std::lock_guard lock(lock_);
    listeners_.emplace(++last_id_, std::move(listener));
    return last_id_;
  }
  void remove(int id) {
    std::lock_guard lock(lock_);
    listeners_.erase(id);
  }
  void deliver(std::string_view text) {
    std::vector<debug_output_listener> targets;
    {
      std::lock_guard lock(lock_);
      for (const auto& [id, listener] : listeners_) targets.push_back(listener);
    }
    // Called outside the lock, so a listener may add or remove listeners.
    for (const auto& listener : targets) listener(text);
  }

 private:
  std::mutex lock_;
  std::map<int, debug_output_listener> listeners_;
  int last_id_ = 0;
};

debug_output_sink& sink() {
  static debug_output_sink* s = new debug_output_sink;
  return *s;
}

}  // namespace

int add_debug_output_listener(debug_output_listener listener) { return sink().add(std::move(listener)); }
void remove_debug_output_listener(int id) { sink().remove(id); }

}  // namespace kvn::platform

void OutputDebugStringA(LPCSTR text) {
  if (text != nullptr) kvn::platform::sink().deliver(text);
}

void OutputDebugStringW(LPCWSTR text) {
  if (text != nullptr) kvn::platform::sink().deliver(kvn::platform::to_utf8(text));
}
