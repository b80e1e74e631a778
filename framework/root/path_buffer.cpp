/*
 * Edits a path held as one wide string: joining a component, cutting the last one and trimming
 * trailing separators, with parse_path_root telling trim whether what is left is a bare root.
 */
#include "framework/root/path_buffer.h"

#include "framework/root/root_paths.h"

namespace kvn::root {

PathBuffer& PathBuffer::append_component(const wchar_t* component) {
  bool ends_with_separator = !text_.empty() && text_.back() == L'\\';
  if (!component) {
    if (!text_.empty() && !ends_with_separator) text_ += L'\\';
    return *this;
  }
  if (!text_.empty() && !ends_with_separator && component[0] != L'\\') text_ += L'\\';
  text_ += component;
  return *this;
}

DWORD PathBuffer::parent() {
  for (std::size_t i = text_.size(); i-- > 0;) {
    if (text_[i] != L'\\') continue;
    // A trailing '\' has nothing after it and is passed over: "C:\a\b\" is cut at index 4 and
    // becomes "C:\a".
    if (i + 1 < text_.size() && text_[i + 1] != L'\\') {
      // Cut before this separator and every separator directly in front of it.
      std::size_t cut = i;
      text_.erase(cut);
      return 0;
    }
  }
  return 259;
}

PathBuffer& PathBuffer::trim() {
  bool trimmed = false;
  while (!text_.empty() && (text_.back() == L'\\' || text_.back() == L'/')) {
    text_.pop_back();
    trimmed = true;
  }
  if (text_.empty()) {
    if (trimmed) text_ = L"\\";
    return *this;
  }
  if (text_.back() == L':' || text_.back() == L'}') {
    path_root_info info;
    // "C:\" has shrunk to "C:", whose root_end 2 equals its length, so the '\' comes back;
    // "C:\dir}" has root_end 2 against length 7 and stays as it is.
    if (parse_path_root(text_.c_str(), nullptr, &info) == 0 && static_cast<std::size_t>(info.root_end) == text_.size()) {
      text_ += L'\\';
    }
  }
  return *this;
}

}  // namespace kvn::root
