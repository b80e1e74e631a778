// Hash objects over the root library's digests, and the digest value with the hashing
// of a whole open file through read-only mapped views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/root/hash_core.h"
#include "framework/root/md5.h"
#include "framework/root/sha1.h"
#include "platform/base/win_types.h"

namespace kvn::root {
namespace detail {

// An abstract hash. Constructing the first hash of the process detects the processor's
// features again and installs the hash core's callbacks.
class basic_hash {
 public:
  basic_hash();
  virtual ~basic_hash() = default;
  basic_hash(const basic_hash&) = delete;
  basic_hash& operator=(const basic_hash&) = delete;

  // Begins a new message.
  virtual void reset() = 0;
  // Throws kvn::exceptions::error when the hash was not reset since its last finish.
  virtual void update(const void* data, std::size_t length) = 0;
  // Writes size() bytes; the next message needs reset(). Throws as update() does.
  virtual void finish(void* output) = 0;
  virtual std::size_t size() const = 0;
};

}  // namespace detail

// SHA-256 through the hash core.
class sha256 final : public detail::basic_hash {
 public:
  sha256() = default;
  ~sha256() override;
  void reset() override;
  void update(const void* data, std::size_t length) override;
  void finish(void* output) override;
  std::size_t size() const override { return 32; }

 private:
  struct context_free {
    void operator()(sha256_context* context) const;
  };
  std::unique_ptr<sha256_context, context_free> context_;
};

// MD5 and SHA-1 as hash objects, for hashing files with them.
class md5 final : public detail::basic_hash {
 public:
  md5() = default;
  void reset() override;
  void update(const void* data, std::size_t length) override;
  void finish(void* output) override;
  std::size_t size() const override { return 16; }

 private:
  md5_context context_{};
  bool ready_ = false;
};

class sha1 final : public detail::basic_hash {
 public:
  sha1() = default;
  void reset() override;
  void update(const void* data, std::size_t length) override;
  void finish(void* output) override;
  std::size_t size() const override { return 20; }

 private:
  sha1_context context_{};
  bool ready_ = false;
};

// A digest value.
class digest {
 public:
  digest() = default;
  explicit digest(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  virtual ~digest() = default;

  // Throws kvn::exceptions::error "The digest is not initialized!" while empty.
  const std::vector<unsigned char>& bytes() const;

  // Hashes the whole open file through read-only views of at most 32 MiB into output
  // (hash.size() bytes). The file handle stays open and owned by the caller. Throws
  // kvn::exceptions::error with the system code when the file can't be sized, mapped
  // or viewed; the partly fed hash is left to the caller.
  static void compute_file(detail::basic_hash& hash, HANDLE file, void* output);

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace kvn::root
