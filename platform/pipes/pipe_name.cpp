/*
 * Turns a pipe path into a fixed-length key that names the pipe's files. Parsing checks the
 * prefix, folds the name so that spellings differing only in case share a key, and hashes it
 * together with the machine folder, so that the key depends on both.
 */
#include "platform/pipes/pipe_name.h"

#include <cstdint>

#include "platform/base/case_fold.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"

namespace kvn::platform {
namespace {

constexpr std::wstring_view kPrefix = L"\\\\.\\pipe\\";

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t basis) {
  std::uint64_t hash = basis;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string hex64(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  // Filled from the right, lowest four bits first, with leading zeros kept: 0x1f gives fourteen
  // zeros and then 1f.
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = digits[value & 0xF];
  return text;
}

}  // namespace

std::wstring fold_pipe_name(std::wstring_view name) { return fold_case(name); }

bool pipe_name::is_pipe_path(std::wstring_view full_path) {
  // Strictly longer than the prefix, so the bare prefix with no name is refused.
  return full_path.size() > kPrefix.size() &&
         fold_pipe_name(full_path.substr(0, kPrefix.size())) == fold_pipe_name(kPrefix);
}

std::optional<pipe_name> pipe_name::parse(std::wstring_view full_path) {
  if (!is_pipe_path(full_path)) return std::nullopt;
  pipe_name result;
  result.name_ = std::wstring(full_path.substr(kPrefix.size()));
  result.folded_ = fold_pipe_name(result.name_);
  // Two independent 64-bit hashes keep collisions out of reach for any realistic count of names.
  std::string identity = machine::current().root();
  // The zero byte keeps folder and name apart: without it "/a" with "bc" and "/ab" with "c" would
  // hash alike.
  identity.push_back('\0');
  identity += to_utf8(result.folded_);
  result.key_ = hex64(fnv1a(identity, 0xcbf29ce484222325ull)) + hex64(fnv1a(identity, 0x84222325cbf29ce4ull));
  return result;
}

std::string pipe_name::record_path() const { return machine::current().root() + "/pipes/" + key_; }

}  // namespace kvn::platform
