// Tests of calls that meet a FIFO where a file is expected.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kvn::platform::tests {

// Runs `act` on a thread and tells whether it returned within two seconds; a call
// still blocked on `fifo` is then released by opening the FIFO's other ends (a thread
// that stays blocked is left behind, with its own copy of everything it uses).
inline bool returns_in_time(const std::string& fifo, std::function<void()> act) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([returned, act = std::move(act)] {
    act();
    *returned = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!*returned && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool in_time = *returned;
  for (int i = 0; !*returned && i < 400; ++i) {
    for (int mode : {O_RDONLY, O_WRONLY}) {
      int fd = ::open(fifo.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (*returned)
    thread.join();
  else
    thread.detach();
  return in_time;
}

}  // namespace kvn::platform::tests
