// A wide string that keeps texts up to its inline capacity inside the object and
// only longer ones on the heap, so that key paths and value names cost no
// allocation in the common case.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kvn::registry {

// `Inline` is the number of characters (terminator included) kept in the object.
template <std::size_t Inline>
class arena_wstring {
 public:
  arena_wstring() noexcept { inline_[0] = L'\0'; }
  explicit arena_wstring(std::wstring_view text) : arena_wstring() { assign(text); }
  arena_wstring(const arena_wstring& other) : arena_wstring() { assign(other.view()); }
  arena_wstring& operator=(const arena_wstring& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  // The moved-from string is left empty.
  arena_wstring(arena_wstring&& other) noexcept : arena_wstring() { take(other); }
  arena_wstring& operator=(arena_wstring&& other) noexcept {
    if (this != &other) {
      release_heap();
      take(other);
    }
    return *this;
  }
  ~arena_wstring() = default;

  void assign(std::wstring_view text) {
    reserve(text.size());
    std::copy(text.begin(), text.end(), data());
    size_ = text.size();
    data()[size_] = L'\0';
  }
  // Changes the length; new characters are NUL.
  void resize(std::size_t length) {
    reserve(length);
    std::fill(data() + std::min(size_, length), data() + length, L'\0');
    size_ = length;
    data()[size_] = L'\0';
  }
  void clear() noexcept {
    release_heap();
    size_ = 0;
    inline_[0] = L'\0';
  }

  wchar_t* data() noexcept { return heap_ ? heap_.get() : inline_; }
  const wchar_t* data() const noexcept { return heap_ ? heap_.get() : inline_; }
  const wchar_t* c_str() const noexcept { return data(); }
  std::wstring_view view() const noexcept { return {data(), size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // True while the text lives inside the object.
  bool is_inline() const noexcept { return !heap_; }

 private:
  // Room for `length` characters plus the terminator; keeps the text.
  void reserve(std::size_t length) {
    if (length < capacity()) return;
    auto grown = std::make_unique<wchar_t[]>(length + 1);
    std::copy(data(), data() + size_ + 1, grown.get());
    heap_ = std::move(grown);
    heap_capacity_ = length + 1;
  }
  std::size_t capacity() const noexcept { return heap_ ? heap_capacity_ : Inline; }
  void release_heap() noexcept {
    heap_.reset();
    heap_capacity_ = 0;
  }
  void take(arena_wstring& other) noexcept {
    if (other.heap_) {
      heap_ = std::move(other.heap_);
      heap_capacity_ = other.heap_capacity_;
    } else {
      std::copy(other.inline_, other.inline_ + other.size_ + 1, inline_);
    }
    size_ = other.size_;
    other.clear();
  }

  wchar_t inline_[Inline];
  std::unique_ptr<wchar_t[]> heap_;
  std::size_t heap_capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kvn::registry
