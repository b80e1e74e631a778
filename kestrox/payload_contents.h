// The contents of a payload: files of the machine and texts generated for a package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace kvn::kestrox {

// One content of a payload: a file, or a text generated for the package.
class PayloadContent {
 public:
  virtual ~PayloadContent() = default;
  virtual std::wstring GetPath() const = 0;
  virtual std::int64_t GetSize() const = 0;
  // Whether the content is a file of the machine (only files are ever deleted).
  virtual bool IsFile() const { return false; }
};

// A file of the machine; its size is read when asked (0 when it can't be read).
class PayloadFile : public PayloadContent {
 public:
  PayloadFile(std::int32_t kind, std::wstring path) : kind_(kind), path_(std::move(path)) {}
  std::wstring GetPath() const override { return path_; }
  std::int64_t GetSize() const override;
  bool IsFile() const override { return true; }
  std::int32_t Kind() const { return kind_; }

 private:
  std::int32_t kind_;
  std::wstring path_;
};

}  // namespace kvn::kestrox
