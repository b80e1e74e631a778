/*
 * Resolves host paths beneath a process-wide root and reads files from the machine's hardware
 * folder. The root is shared behind one mutex and handed out as a copy, so a path built before the
 * root changes keeps the old one. Hardware reads ignore that root and go through a folder
 * descriptor.
 */
#include "platform/system/hardware_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "platform/base/detail/fd_holder.h"
#include "platform/base/machine.h"

namespace kvn::platform {
namespace {

std::mutex& root_lock() {
  static std::mutex lock;
  return lock;
}

std::string& root_value() {
  static std::string* root = new std::string("/");
  return *root;
}

}  // namespace

std::string host_facts_root() {
  std::lock_guard guard(root_lock());
  return root_value();
}

std::string host_facts_path(const std::string& absolute) {
  const std::string root = host_facts_root();
  if (root == "/") return absolute;
  return root + absolute;
}

void set_host_facts_root_for_testing(std::optional<std::string> root) {
  std::lock_guard guard(root_lock());
  // host_facts_path appends a path that brings its own slash, so trailing ones go: "/tmp/t//"
  // becomes "/tmp/t".
  std::string value = root.value_or("/");
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  root_value() = value.empty() ? "/" : value;
}

std::string machine_hardware_file(const std::string& name) { return machine::current().folder("hardware") + "/" + name; }

int open_machine_hardware_folder() { return machine::current().open_folder("hardware"); }

std::optional<std::string> read_machine_hardware_file(const std::string& name, std::size_t limit) {
  const detail::fd_holder folder(open_machine_hardware_folder());
  if (folder.get() < 0) return std::nullopt;
  return read_small_file_at(folder.get(), name, limit);
}

}  // namespace kvn::platform
