// A watcher that keeps only its started state: it runs no thread and checks
// nothing. Replaced by the process watcher itself (which defines MakeProcessWatcher).
#include "framework/core/exceptions.h"
#include "framework/crashguard/watcher_interface.h"

namespace kvn::crashguard {

namespace {

class stand_in_watcher final : public IOwnedProcessWatcher {
 public:
  std::uint32_t WatchThread(bool, DWORD) override { return 0; }
  std::uint32_t MarkThreadActivity(bool, std::int32_t, DWORD) override { return 0; }
  bool IsRunning() const override { return running_; }
  void Begin(std::uint32_t, DWORD) override {
    if (running_) throw kvn::exceptions::error(4317, "Already running");
    running_ = true;
  }
  void Stop() override { running_ = false; }

 private:
  bool running_ = false;
};

}  // namespace

std::unique_ptr<IOwnedProcessWatcher> MakeProcessWatcher(ICrashGuardModule&) {
  return std::make_unique<stand_in_watcher>();
}

}  // namespace kvn::crashguard
