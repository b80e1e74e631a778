/*
 * Keeps one process-wide list of prefixes and openers under a mutex; a lookup scans it all and the
 * longest matching prefix wins, whatever the order of registration.
 */
#include "platform/files/device_namespace.h"

#include <mutex>
#include <vector>

#include "platform/base/case_fold.h"

namespace kvn::platform {

namespace {

struct entry {
  std::wstring prefix;
  device_opener opener;
};

std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<entry>& entries() {
  // Never destroyed, so lookups made while static objects are torn down still find it.
  static std::vector<entry>* list = new std::vector<entry>();
  return *list;
}

}  // namespace

void register_device_namespace(std::wstring prefix, device_opener opener) {
  std::lock_guard guard(registry_lock());
  for (auto& e : entries()) {
    if (equal_folded(e.prefix, prefix)) {
      e.opener = std::move(opener);
      return;
    }
  }
  entries().push_back({std::move(prefix), std::move(opener)});
}

std::optional<device_match> find_device_namespace(std::wstring_view path) {
  std::lock_guard guard(registry_lock());
  const entry* best = nullptr;
  for (const auto& e : entries()) {
    if (path.size() >= e.prefix.size() && equal_folded(path.substr(0, e.prefix.size()), e.prefix) &&
        (!best || e.prefix.size() > best->prefix.size()))
      best = &e;
  }
  if (!best) return std::nullopt;
  // Copies made before the guard is released: a later registration can replace the entry, and the
  // caller runs the opener without the lock.
  return device_match{best->opener, std::wstring(path.substr(best->prefix.size()))};
}

}  // namespace kvn::platform
