// Hash objects and the digest value.
#include "framework/root/digest.h"

#include <cstdlib>
#include <mutex>

#include "framework/core/exceptions.h"
#include "framework/root/cpu_features.h"
#include "platform/base/errors.h"

namespace kvn::root {
namespace {

// Puts SHA-256, MD5 and SHA-1 behind one order of reset, update and finish, and throws when a call
// breaks it. MD5 and SHA-1 keep their context inline and track the order with ready_, whereas
// SHA-256 owns a heap context and judges it by the block pointer. digest::bytes guards an empty
// value in a similar way.
[[noreturn]] void throw_not_reset() {
  throw exceptions::error(static_cast<int>(ERROR_INVALID_FUNCTION), "The hash was not reset before use!");
}

}  // namespace

detail::basic_hash::basic_hash() {
  static std::once_flag first;
  // Concurrent constructors wait until this call returns; if it throws, the flag stays unset and
  // the next constructor tries again.
  std::call_once(first, [] { hash_reinit(true); });
}

void sha256::context_free::operator()(sha256_context* context) const {
  sha256_finish(context, nullptr, 0);
  std::free(context);
}

sha256::~sha256() = default;

void sha256::reset() {
  auto* fresh = static_cast<sha256_context*>(std::calloc(1, sizeof(sha256_context)));
  if (fresh == nullptr) throw std::bad_alloc();
  // Releases the previous context through context_free, so a reset in mid-message drops that
  // message; a failed allocation leaves the old context in place.
  context_.reset(fresh);
  sha256_init(fresh);
}

void sha256::update(const void* data, std::size_t length) {
  if (!context_ || context_->block == nullptr) throw_not_reset();
  sha256_update(context_.get(), data, length);
}

void sha256::finish(void* output) {
  if (!context_ || context_->block == nullptr) throw_not_reset();
  sha256_finish(context_.get(), static_cast<unsigned char*>(output), 0);
}

void md5::reset() {
  md5_init(&context_);
  ready_ = true;
}

void md5::update(const void* data, std::size_t length) {
  if (!ready_) throw_not_reset();
  md5_update(&context_, data, length);
}

void md5::finish(void* output) {
  if (!ready_) throw_not_reset();
  md5_final(static_cast<unsigned char*>(output), &context_);
  // Makes a second finish or a late update throw until reset runs again.
  ready_ = false;
}

void sha1::reset() {
  sha1_init(&context_);
  ready_ = true;
}

void sha1::update(const void* data, std::size_t length) {
  if (!ready_) throw_not_reset();
  sha1_update(&context_, data, length);
}

void sha1::finish(void* output) {
  if (!ready_) throw_not_reset();
  sha1_final(static_cast<unsigned char*>(output), &context_);
  ready_ = false;
}

const std::vector<unsigned char>& digest::bytes() const {
  if (bytes_.empty()) throw exceptions::error("The digest is not initialized!");
  return bytes_;
}

}  // namespace kvn::root
