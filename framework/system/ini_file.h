// The INI document: a tree of named sections holding named text values, read
// from a file under a shared byte-range lock, its encoding taken from the
// byte-order mark, written back in that encoding, queried with typed getters and
// compared value by value. The model reports through the thread's last error as
// well as through its results: the getters leave 0 when the value exists,
// ERROR_PATH_NOT_FOUND (3) when it does not and ERROR_INVALID_DATATYPE (1804)
// when a number can't be read. Names compare without case (A-Z folded to a-z,
// then UTF-16 units as unsigned numbers). Nothing is escaped: callers that fill
// the maps keep CR/LF out of names and values and "=" out of value names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::ini {

// Orders names without case, as the model compares them.
struct name_less {
  bool operator()(std::wstring_view a, std::wstring_view b) const noexcept;
  using is_transparent = void;
};

class section {
 public:
  std::map<std::wstring, section, name_less> sections;
  std::map<std::wstring, std::wstring, name_less> values;

  // The child of a dotted name ("a.b" is child b of child a), created when missing.
  section& get_section(std::wstring_view name);
  // The child at `path`, whose components are separated by runs of any of
  // `separators`; null when a component is missing, the path is empty or it ends
  // in separators.
  const section* find_section(std::wstring_view path, std::wstring_view separators) const;
  section* find_section(std::wstring_view path, std::wstring_view separators);

  // The value read as a decimal number (leading white space, a sign, digits; what
  // follows the digits is ignored). Last error 0, 3 (missing: `default_value`) or
  // 1804 (no digits or out of range: `default_value`).
  std::int32_t get_int(std::wstring_view name, std::int32_t default_value) const;
  // As get_int over the 64-bit range, with 0 in place of a default.
  std::int64_t get_int64(std::wstring_view name) const;
  // A copy of the value (last error 0) or of `default_value` (last error 3).
  std::wstring get_string(std::wstring_view name, std::wstring_view default_value) const;

  std::vector<std::wstring> get_section_names() const;
  std::vector<std::wstring> get_value_names() const;
};

enum class text_encoding : std::uint32_t { utf8 = 1, utf16_be = 2, utf16_le = 3 };

class ini_file : public section {
 public:
  ini_file() { clear(); }

  // Empties the tree; the encoding becomes utf16_le.
  void clear();

  // Reads the file under a shared lock over offset 0, length 0xFFFFFFFF, and
  // replaces the document with its content. The open retries sharing violations
  // for 5 s and the lock waits at most for the lock time-out while another
  // process holds the range exclusively. False with the failure's code as last
  // error (the document is kept when the file couldn't be read); true with 0.
  bool load(const std::wstring& path);
  // Replaces the document with the bytes' content; never fails.
  void parse(const std::uint8_t* data, std::size_t size);
  // The whole document as bytes behind the encoding's byte-order mark; false with
  // last error 87 and an empty output for an unknown encoding.
  bool serialize(std::vector<std::uint8_t>& out) const;
  // Writes the serialized document over the content of an open file from offset
  // 0 and cuts the file after it. Takes no lock. False with the failure's code as
  // last error, also when the write stopped short (ERROR_DISK_FULL).
  bool save(HANDLE file) const;

  text_encoding encoding = text_encoding::utf16_le;
};

// One difference found by diff_sections: section path (names joined with "."),
// value name, the first section's text, the second's text.
struct value_change {
  std::wstring path;
  std::wstring name;
  std::wstring first;
  std::wstring second;
  friend bool operator==(const value_change&, const value_change&) = default;
};

// Appends the values of `first` (and of its children, deepest first) that
// `second` holds with another text to `changed` as {path, name, first text,
// second text}, and those that `second` lacks to `only_in_first` as {path, name,
// "", first text}. Either list may be null. `path` is the caller's empty stack.
void diff_sections(const section& first, const section& second, std::vector<std::wstring_view>& path,
                   std::vector<value_change>* changed, std::vector<value_change>* only_in_first);

// A value of a file's section read once; the default (with the load's last
// error) when the file can't be read.
std::int32_t read_int(const std::wstring& path, std::wstring_view section_name, std::wstring_view value_name,
                      std::int32_t default_value);
std::wstring read_string(const std::wstring& path, std::wstring_view section_name, std::wstring_view value_name,
                         std::wstring_view default_value);

// Stands in for a missing section; never changed.
extern const section empty_section;

// Removes blanks (TAB, LF, VT, FF, CR, U+001A, space) from both ends.
std::wstring_view trim(std::wstring_view text);

namespace detail {
// How long a load waits for the shared lock while another process holds the
// range exclusively (30 s unless changed); returns the previous value.
std::chrono::milliseconds set_shared_lock_timeout(std::chrono::milliseconds timeout);
}  // namespace detail

// The name other parts use for the document.
using IniFile = ini_file;

}  // namespace kvn::ini
