// A callback for tests: records every message it is given and answers as told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pipelane/pipelane.h"

namespace pipelane::testing {

struct Received {
  std::uint32_t sessionId;
  std::uint16_t type;
  std::uint8_t wantsReply;
  std::string data;
};

inline std::string DataOf(const PIPE_MSG& message) {
  return std::string(reinterpret_cast<const char*>(message.data), message.dataLength);
}

// Fills `message` with a copy of `text` in a block from AllocatePipeData.
inline void SetData(PIPE_MSG& message, const std::string& text) {
  message.dataLength = static_cast<std::uint16_t>(text.size());
  message.data = AllocatePipeData(message.dataLength);
  std::memcpy(message.data, text.data(), text.size());
}

// A message of `type` carrying `text` (FreePipeData releases its block).
inline PIPE_MSG Message(std::uint16_t type, std::uint8_t wantsReply, const std::string& text) {
  PIPE_MSG message{};
  message.type = type;
  message.wantsReply = wantsReply;
  SetData(message, text);
  return message;
}

class Recorder {
 public:
  enum class Answer { never, when_asked, always };
  explicit Recorder(Answer answer = Answer::when_asked) : answer_(answer) {}

  static int Callback(void* context, PIPE_MSG* message, PIPE_MSG* reply) {
    return static_cast<Recorder*>(context)->Receive(*message, *reply);
  }

  // Waits until `count` messages arrived; false on time-out.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, timeout, [&] { return received_.size() >= count; });
  }

  std::vector<Received> Messages() {
    std::lock_guard guard(lock_);
    return received_;
  }

  // Runs before each answer, on the listener thread.
  std::function<void(const PIPE_MSG&)> before_answer;

 private:
  int Receive(const PIPE_MSG& message, PIPE_MSG& reply) {
    if (before_answer) before_answer(message);
    {
      std::lock_guard guard(lock_);
      received_.push_back({message.sessionId, message.type, message.wantsReply, DataOf(message)});
    }
    arrived_.notify_all();
    if (answer_ == Answer::never || (answer_ == Answer::when_asked && message.wantsReply != 1)) return 0;
    reply.type = 77;
    reply.wantsReply = 0;
    SetData(reply, "re:" + DataOf(message));
    return 1;
  }

  Answer answer_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Received> received_;
};

}  // namespace pipelane::testing
