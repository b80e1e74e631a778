// The process's registry of thread-pool wait handles that are registered and
// not yet unregistered, so that a handle is unregistered once and only when it
// is valid. Anomalies are reported as dump requests, each once per process.
#pragma once

#include <set>

#include "framework/core/critical_section.h"
#include "platform/base/win_types.h"

namespace kvn::tasklib::detail {

class ValidRegCallbackHandles {
 public:
  ValidRegCallbackHandles() = default;
  // Reports handles that were never unregistered.
  ~ValidRegCallbackHandles();
  ValidRegCallbackHandles(const ValidRegCallbackHandles&) = delete;
  ValidRegCallbackHandles& operator=(const ValidRegCallbackHandles&) = delete;

  // The process's registry (lifetime singleton of longevity 10).
  static ValidRegCallbackHandles& instance();
  // The registry, or null once exit processing destroyed it.
  static ValidRegCallbackHandles* find() noexcept;

  void add(HANDLE handle);
  // False (and a report) when `handle` is not registered.
  bool remove(HANDLE handle);
  bool contains(HANDLE handle);

 private:
  kvn::threading::critical_section lock_;
  std::set<HANDLE> handles_;
};

}  // namespace kvn::tasklib::detail
