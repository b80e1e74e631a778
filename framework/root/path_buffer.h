// A path in a wide string with the root library's path operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/win_types.h"

namespace kvn::root {

class PathBuffer {
 public:
  PathBuffer() = default;
  explicit PathBuffer(std::wstring text) : text_(std::move(text)) {}

  const std::wstring& str() const { return text_; }
  const wchar_t* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  void assign(std::wstring text) {
    text_ = std::move(text);
    block_.reset();
  }
  void clear() { assign(std::wstring()); }

  // Adds `component` with exactly one '\' between; null adds only a missing separator.
  PathBuffer& append_component(const wchar_t* component);
  // Cuts at the last '\' followed by something other than more '\'. 0, or 259 when
  // nothing was cut.
  DWORD parent();
  // Drops trailing '\' and '/'; a bare root ("C:", a volume name) or nothing keeps one '\'.
  PathBuffer& trim();

  // The optional block released together with the path (a narrow copy, for instance).
  void set_block(std::unique_ptr<char[]> block) { block_ = std::move(block); }
  const char* block() const { return block_.get(); }

 private:
  std::wstring text_;
  std::unique_ptr<char[]> block_;
};

}  // namespace kvn::root
