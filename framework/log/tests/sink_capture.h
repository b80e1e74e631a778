// Test helpers: a C stream whose contents can be read back, and a collector of
// debugger output.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/debug_output.h"

namespace kvn::log::testing {

// A temporary file used as the logger's stream sink.
class captured_stream {
 public:
  captured_stream() : file_(std::tmpfile()) {}
  ~captured_stream() {
    if (file_ != nullptr) std::fclose(file_);
  }
  captured_stream(const captured_stream&) = delete;
  captured_stream& operator=(const captured_stream&) = delete;

  std::FILE* get() const { return file_; }

  // Everything written so far.
  std::string text() const {
    std::fflush(file_);
    const long end = std::ftell(file_);
    std::string result(static_cast<std::size_t>(end), '\0');
    std::rewind(file_);
    result.resize(std::fread(result.data(), 1, result.size(), file_));
    std::fseek(file_, 0, SEEK_END);
    return result;
  }

  // The text split at "\n" (the last, empty piece dropped).
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    const std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      result.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return result;
  }

 private:
  std::FILE* file_;
};

// Collects OutputDebugStringA/W text for its lifetime.
class captured_debug_output {
 public:
  captured_debug_output()
      : id_(kvn::platform::add_debug_output_listener([this](std::string_view text) {
          std::lock_guard<std::mutex> lock(mutex_);
          texts_.emplace_back(text);
        })) {}
  ~captured_debug_output() { kvn::platform::remove_debug_output_listener(id_); }
  captured_debug_output(const captured_debug_output&) = delete;
  captured_debug_output& operator=(const captured_debug_output&) = delete;

  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  int id_;
};

}  // namespace kvn::log::testing
