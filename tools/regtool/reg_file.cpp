/*
 * Writes a registry tree as .reg text and applies such text to the registry. Export opens the
 * named key and walks it depth first, appending a key line, its values and then its sub-keys to
 * one string. Import decodes the bytes, joins continued lines and turns each key or value line
 * into a queued change; the registry is called only once the whole text has parsed. Both
 * directions resolve root names through one table, and the value forms that export picks are ones
 * that import reads back. Errors return at once as a result, with a line number when the text is
 * at fault.
 */
#include "tools/regtool/reg_file.h"

#include <algorithm>
#include <cwctype>
#include <utility>

#include "platform/base/errors.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_bytes.h"
#include "platform/registry/registry_names.h"
#include "platform/base/utf16.h"

namespace kvn::regtool {

namespace {

using kvn::platform::registry_stored_value;

constexpr std::wstring_view kHeader = L"Windows Registry Editor Version 5.00";
constexpr std::size_t kLineWidth = 78;

struct root_entry {
  const wchar_t* full;
  const wchar_t* brief;
  HKEY key;
};

// The row of null pointers ends the table: root_by_name and split_key_name loop until `full` is
// null, so it must stay last.
const root_entry* roots() {
  static const root_entry table[] = {
      {L"HKEY_LOCAL_MACHINE", L"HKLM", HKEY_LOCAL_MACHINE}, {L"HKEY_CURRENT_USER", L"HKCU", HKEY_CURRENT_USER},
      {L"HKEY_CLASSES_ROOT", L"HKCR", HKEY_CLASSES_ROOT},   {L"HKEY_USERS", L"HKU", HKEY_USERS},
      {L"HKEY_CURRENT_CONFIG", L"HKCC", HKEY_CURRENT_CONFIG}, {nullptr, nullptr, nullptr},
  };
  return table;
}

// Compares as the registry does, in UTF-16, so root names follow the same rule as other registry
// names.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return kvn::platform::registry_names_equal(kvn::platform::to_utf16(a), kvn::platform::to_utf16(b));
}

std::string status_text(LONG status) { return "error " + std::to_string(status); }

// Owns one open key. out() closes the key held before it hands out the slot, so a holder can be
// filled again without leaking a handle.
class key_holder {
 public:
  ~key_holder() { reset(); }
  HKEY* out() {
    reset();
    return &key_;
  }
  HKEY get() const { return key_; }
  void reset() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};

// Puts a backslash before each backslash and quote, which read_quoted undoes: C:\a is written as
// "C:\\a".
std::wstring quoted(std::wstring_view text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    if (c == L'\\' || c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

// A REG_SZ that a quoted string gives back byte for byte.
bool is_plain_text(const std::string& bytes) {
  // The loop stops before the last unit, which must be the terminating NUL. A NUL earlier, a line
  // break, an odd size or a missing terminator sends the value to the hex form, which keeps such
  // bytes as they are.
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return false;
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 2) {
    char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (unit == 0 || unit == u'\r' || unit == u'\n') return false;
  }
  return bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == 0;
}

std::wstring hex_value(std::wstring line, const std::string& bytes) {
  static const wchar_t digits[] = L"0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    line += digits[b >> 4];
    line += digits[b & 0xF];
    if (i + 1 < bytes.size()) {
      line += L',';
      auto last_break = line.rfind(L'\n');
      std::size_t width = last_break == std::wstring::npos ? line.size() : line.size() - last_break - 1;
      // Breaks only when another byte follows, so the list never ends in a comma or a backslash,
      // which read_hex_bytes would refuse. The 3 is the room for the next byte and its comma. A
      // continuation line holds 25 bytes: 2 spaces and 25 * 3 characters make 77, 80 would pass
      // the limit, and the backslash is the 78th.
      if (width + 3 > kLineWidth) line += L"\\\n  ";
    }
  }
  return line;
}

// Picks the most readable form that loses nothing: a quoted string for a plain REG_SZ, dword: for
// a REG_DWORD of exactly 4 bytes, hex: for REG_BINARY. Anything else keeps its type number in hex,
// so a REG_SZ without a terminator becomes hex(1): and a REG_DWORD of 2 bytes hex(4):.
std::wstring value_line(const registry_stored_value& value) {
  std::wstring line = value.name.empty() ? L"@=" : quoted(value.name) + L"=";
  if (value.type == REG_SZ && is_plain_text(value.bytes)) {
    std::wstring text = kvn::platform::from_utf16le_bytes(value.bytes.data(), value.bytes.size() - 2);
    return line + quoted(text);
  }
  if (value.type == REG_DWORD && value.bytes.size() == 4) {
    std::uint32_t v = 0;
    // Goes from the highest byte down: 0A 00 00 00 gives 10, written as dword:0000000a.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(value.bytes[i]);
    wchar_t buffer[16];
    std::swprintf(buffer, 16, L"%08x", v);
    return line + L"dword:" + buffer;
  }
  if (value.type == REG_BINARY) return hex_value(line + L"hex:", value.bytes);
  wchar_t prefix[32];
  std::swprintf(prefix, 32, L"hex(%x):", value.type);
  return hex_value(line + prefix, value.bytes);
}

// .reg text is line based: a name with a line break in it can't be written.
bool has_line_break(std::wstring_view name) { return name.find_first_of(L"\r\n") != std::wstring_view::npos; }

// A name for a message, with its line breaks shown as \r and \n.
std::string shown(std::wstring_view name) {
  std::wstring out;
  for (wchar_t c : name) {
    if (c == L'\r')
      out += L"\\r";
    else if (c == L'\n')
      out += L"\\n";
    else
      out += c;
  }
  return kvn::platform::to_utf8(out);
}

// Appends the key before its sub-keys and calls itself for each one, keeping a handle open per
// level. `name` is the full path used in the key lines; `key` must be open for reading. On failure
// `text` keeps what was appended so far, so the caller must drop it.
result export_tree(HKEY key, const std::wstring& name, std::wstring& text) {
  if (has_line_break(name))
    return {static_cast<LONG>(ERROR_INVALID_DATA),
            "cannot export the key \"" + shown(name) + "\": .reg text can't carry a line break in a key name"};
  text += L"[" + name + L"]\n";
  std::vector<registry_stored_value> values;
  if (LONG s = kvn::platform::registry_enum_stored_values(key, values); s != 0)
    return {s, "cannot read the values of " + kvn::platform::to_utf8(name) + ": " + status_text(s)};
  for (const auto& value : values) {
    if (has_line_break(value.name))
      return {static_cast<LONG>(ERROR_INVALID_DATA), "cannot export the value \"" + shown(value.name) + "\" of " +
                                                         shown(name) +
                                                         ": .reg text can't carry a line break in a value name"};
    text += value_line(value) + L"\n";
  }
  text += L"\n";
  for (DWORD index = 0;; ++index) {
    WCHAR child[256];
    // Set anew for each child: the call takes the buffer's size here and gives back the name's
    // length without its NUL. A key name has at most 255 characters, so 256 is enough.
    DWORD length = 256;
    LONG s = RegEnumKeyExW(key, index, child, &length, nullptr, nullptr, nullptr, nullptr);
    if (s == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    if (s != 0) return {s, "cannot list the sub-keys of " + kvn::platform::to_utf8(name) + ": " + status_text(s)};
    std::wstring child_name(child, length);
    key_holder sub;
    if (LONG opened = RegOpenKeyExW(key, child_name.c_str(), 0, KEY_READ, sub.out()); opened != 0)
      return {opened, "cannot open " + kvn::platform::to_utf8(name + L"\\" + child_name) + ": " + status_text(opened)};
    if (auto r = export_tree(sub.get(), name + L"\\" + child_name, text); !r.ok()) return r;
  }
  return {};
}

// --- import ---------------------------------------------------------------

// Reads the whole text into a list of changes first, so that bad text changes
// nothing, then applies them all in one store update: a file goes in whole or
// not at all.
class importer {
 public:
  // Blank lines and ';' comments are skipped, even before the header. line_ is set before each
  // line is parsed, since fail() and add() take their number from it. The lists only grow, so an
  // importer serves one run.
  result run(std::wstring_view text) {
    logical_lines(text);
    bool header_seen = false;
    for (const auto& [number, line] : numbered_) {
      line_ = number;
      std::wstring_view l = trim(line);
      if (l.empty() || l.front() == L';') continue;
      if (!header_seen) {
        if (l != kHeader) return fail("not a registry file of version 5.00 (first line must be \"Windows Registry Editor Version 5.00\")");
        header_seen = true;
        continue;
      }
      result r = l.front() == L'[' ? key_line(l) : value_line(l);
      if (!r.ok()) return r;
    }
    if (!header_seen) return fail("empty file");
    std::size_t failed = 0;
    LONG s = kvn::platform::registry_apply_changes(changes_, failed);
    if (s == 0) return {};
    // An index past the list means that no single change is to blame, so no line is named. This
    // also keeps a file with only a header, which queues nothing, from indexing empty lists.
    if (failed >= changes_.size()) return {s, "cannot update the registry: " + status_text(s)};
    line_ = lines_[failed];
    const change& refused = changes_[failed];
    return refused_change(s, "line " + std::to_string(line_) + ": " + what_[failed] + ": " + status_text(s),
                          refused.root, refused.sub_key, refused.what == change::action::delete_tree);
  }

 private:
  using change = kvn::platform::registry_change;

  static std::wstring_view trim(std::wstring_view s) {
    while (!s.empty() && std::iswspace(s.front())) s.remove_prefix(1);
    while (!s.empty() && std::iswspace(s.back())) s.remove_suffix(1);
    return s;
  }

  // Splits into lines and joins hex continuations ("...,\" followed by the rest).
  void logical_lines(std::wstring_view text) {
    std::vector<std::wstring> raw;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(L'\n', start);
      if (end == std::wstring_view::npos) end = text.size();
      std::wstring_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
      raw.emplace_back(line);
      start = end + 1;
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Numbers count from 1 and belong to the first physical line of a joined group, so an error
      // inside a long hex list names the line where the value starts.
      std::size_t first = i + 1;
      std::wstring joined = raw[i];
      while (true) {
        std::wstring_view t = trim(joined);
        // Trimming first lets spaces follow the backslash. `01,\` and then `  02` join to `01,02`.
        // Key lines are never joined, and a backslash on the last line stays in the text.
        if (t.empty() || t.back() != L'\\' || t.front() == L'[' || i + 1 >= raw.size()) break;
        joined = std::wstring(t.substr(0, t.size() - 1)) + std::wstring(trim(raw[++i]));
      }
      numbered_.emplace_back(first, joined);
    }
  }

  result fail(const std::string& what) const {
    return {static_cast<LONG>(ERROR_INVALID_DATA), "line " + std::to_string(line_) + ": " + what};
  }

  // Queues a change of the current line; `what` says what failed should it fail.
  void add(change c, const char* what) {
    // The three lists grow together: an index reported by registry_apply_changes picks the change,
    // its line and its message. `what` is kept as a pointer, so it must be a string literal.
    changes_.push_back(std::move(c));
    lines_.push_back(line_);
    what_.push_back(what);
  }

  result key_line(std::wstring_view l) {
    if (l.back() != L']') return fail("a key line must end with ']'");
    l = l.substr(1, l.size() - 2);
    // A '-' right after the bracket asks for the key and its whole subtree to be deleted.
    bool remove = !l.empty() && l.front() == L'-';
    if (remove) l.remove_prefix(1);
    // The registry takes a key path up to a NUL, and an empty component would
    // vanish from it: the key would not be the one the line names.
    if (l.find(L'\0') != std::wstring_view::npos) return fail("a key name can't hold a NUL character");
    if (l.find(L"\\\\") != std::wstring_view::npos) return fail("a key name can't have an empty component");
    HKEY root = nullptr;
    std::wstring root_name, sub;
    if (!split_key_name(l, root, root_name, sub)) return fail("unknown root key in [" + kvn::platform::to_utf8(l) + "]");
    // After a deletion there is no current key, so a value line that follows is refused instead of
    // going to the key named earlier.
    has_current_ = false;
    if (remove) {
      if (sub.empty()) return fail("a root key cannot be deleted");
      add(change{change::action::delete_tree, root, sub, {}, 0, {}}, "cannot delete the key");
      return {};
    }
    // Queued even when no value follows, so an empty key is created too. The change must be built
    // before `sub` is moved below.
    add(change{change::action::create_key, root, sub, {}, 0, {}}, "cannot create the key");
    current_root_ = root;
    current_sub_ = std::move(sub);
    has_current_ = true;
    return {};
  }

  // Reads a quoted string at the front of `l`; false when it is not closed.
  static bool read_quoted(std::wstring_view& l, std::wstring& out) {
    if (l.empty() || l.front() != L'"') return false;
    l.remove_prefix(1);
    out.clear();
    while (!l.empty()) {
      wchar_t c = l.front();
      l.remove_prefix(1);
      if (c == L'"') return true;
      if (c == L'\\' && !l.empty()) {
        c = l.front();
        l.remove_prefix(1);
      }
      out += c;
    }
    return false;
  }

  static int hex_digit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
  }

  // Each item has one or two digits, so `a,0b` gives 0A 0B. An empty list is valid and gives an
  // empty value, while an empty item, as after a trailing comma, is refused.
  bool read_hex_bytes(std::wstring_view l, std::string& out) const {
    out.clear();
    l = trim(l);
    if (l.empty()) return true;
    std::size_t start = 0;
    while (start <= l.size()) {
      std::size_t end = l.find(L',', start);
      if (end == std::wstring_view::npos) end = l.size();
      std::wstring_view token = trim(l.substr(start, end - start));
      if (token.empty() || token.size() > 2) return false;
      int value = 0;
      for (wchar_t c : token) {
        int d = hex_digit(c);
        if (d < 0) return false;
        value = value * 16 + d;
      }
      out.push_back(static_cast<char>(value));
      start = end + 1;
    }
    return true;
  }

  result value_line(std::wstring_view l) {
    if (!has_current_) return fail("a value before the first key");
    std::wstring name;
    // For @ the name stays empty, which stands for the default value.
    if (l.front() == L'@') {
      l.remove_prefix(1);
    } else if (!read_quoted(l, name)) {
      return fail("a value name must be \"quoted\" or @");
    }
    l = trim(l);
    if (l.empty() || l.front() != L'=') return fail("'=' expected after the value name");
    l = trim(l.substr(1));
    DWORD type = REG_SZ;
    std::string bytes;
    // Tested before the data forms: a bare - deletes the value, while "-" in quotes is a string.
    if (l == L"-") {
      add(change{change::action::delete_value, current_root_, current_sub_, std::move(name), 0, {}},
          "cannot delete the value");
      return {};
    }
    if (!l.empty() && l.front() == L'"') {
      std::wstring text;
      if (!read_quoted(l, text)) return fail("unterminated string");
      if (!trim(l).empty()) return fail("unexpected text after the string");
      // The text form leaves the terminator out, so it is added here; is_plain_text requires it on
      // the way out.
      bytes = kvn::platform::to_utf16le_bytes(text);
      bytes.append(2, '\0');
    } else if (l.substr(0, 6) == L"dword:") {
      std::wstring_view digits = l.substr(6);
      if (digits.empty() || digits.size() > 8) return fail("dword: needs 1 to 8 hexadecimal digits");
      std::uint32_t v = 0;
      for (wchar_t c : digits) {
        int d = hex_digit(c);
        if (d < 0) return fail("bad hexadecimal digit in dword:");
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      type = REG_DWORD;
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    } else if (l.substr(0, 3) == L"hex") {
      l.remove_prefix(3);
      type = REG_BINARY;
      if (!l.empty() && l.front() == L'(') {
        auto close = l.find(L')');
        // `close` counts from the opening bracket, so 2 to 9 means 1 to 8 digits, which fit the
        // 32-bit type: hex(7) has close = 2, and hex() has close = 1 and is refused.
        if (close == std::wstring_view::npos || close == 1 || close > 9) return fail("bad hex(type)");
        std::uint32_t t = 0;
        for (wchar_t c : l.substr(1, close - 1)) {
          int d = hex_digit(c);
          if (d < 0) return fail("bad hex(type)");
          t = t * 16 + static_cast<std::uint32_t>(d);
        }
        type = t;
        l.remove_prefix(close + 1);
      }
      if (l.empty() || l.front() != L':') return fail("':' expected after hex");
      if (!read_hex_bytes(l.substr(1), bytes)) return fail("bad hex byte list");
    } else {
      return fail("unknown value form (expected \"text\", dword:, hex: or hex(N):)");
    }
    add(change{change::action::set_value, current_root_, current_sub_, std::move(name), type, std::move(bytes)},
        "cannot set the value");
    return {};
  }

  // Joined lines, each with the number of its first physical line.
  std::vector<std::pair<std::size_t, std::wstring>> numbered_;
  std::size_t line_ = 0;
  // current_root_ and current_sub_ count only while this is true.
  bool has_current_ = false;
  HKEY current_root_ = nullptr;
  std::wstring current_sub_;
  std::vector<change> changes_;
  std::vector<std::size_t> lines_;  // the line of each change
  std::vector<const char*> what_;   // what failed, should the change fail
};

}  // namespace

// Takes the full or the short name; null for any other, which split_key_name reports as false.
HKEY root_by_name(std::wstring_view name) {
  for (const auto* r = roots(); r->full; ++r)
    if (same_name(name, r->full) || same_name(name, r->brief)) return r->key;
  return nullptr;
}

bool split_key_name(std::wstring_view full, HKEY& root, std::wstring& root_name, std::wstring& sub_key) {
  auto slash = full.find(L'\\');
  std::wstring_view head = full.substr(0, slash);
  root = root_by_name(head);
  if (!root) return false;
  for (const auto* r = roots(); r->full; ++r)
    if (r->key == root) root_name = r->full;
  sub_key = slash == std::wstring_view::npos ? std::wstring() : std::wstring(full.substr(slash + 1));
  while (!sub_key.empty() && sub_key.back() == L'\\') sub_key.pop_back();
  return true;
}

// Asks for the kind of refusal only when access was denied; with another status `refusal` keeps
// its default. `deletion` says whether the change was a delete, so importer passes true for
// delete_tree alone.
result refused_change(LONG status, std::string message, HKEY root, std::wstring_view sub_key, bool deletion) {
  result r{status, std::move(message)};
  if (status == static_cast<LONG>(ERROR_ACCESS_DENIED))
    r.refusal = kvn::platform::registry_refusal_of(root, sub_key, deletion);
  return r;
}

result export_key(std::wstring_view full_key_name, std::wstring& text) {
  HKEY root = nullptr;
  std::wstring root_name, sub;
  if (!split_key_name(full_key_name, root, root_name, sub))
    return {static_cast<LONG>(ERROR_INVALID_PARAMETER), "unknown root key in " + kvn::platform::to_utf8(full_key_name)};
  key_holder key;
  if (LONG s = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, key.out()); s != 0)
    return {s, "cannot open " + kvn::platform::to_utf8(full_key_name) + ": " + status_text(s)};
  text = std::wstring(kHeader) + L"\n\n";
  return export_tree(key.get(), sub.empty() ? root_name : root_name + L"\\" + sub, text);
}

result import_text(std::wstring_view text) { return importer().run(text); }

result import_file(const std::string& bytes) {
  // Only the FF FE mark selects UTF-16 here, the same test as in decode_file, so an odd size is no
  // error for UTF-8.
  const bool utf16 = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                     static_cast<unsigned char>(bytes[1]) == 0xFE;
  if (utf16 && bytes.size() % 2 != 0) {
    // Half a character at the end: the text would lose it.
    const std::wstring text = decode_file(bytes.substr(0, bytes.size() - 1));
    const auto line = static_cast<std::size_t>(std::count(text.begin(), text.end(), L'\n')) + 1;
    return {static_cast<LONG>(ERROR_INVALID_DATA),
            "line " + std::to_string(line) + ": the UTF-16 text ends in half a character"};
  }
  return import_text(decode_file(bytes));
}

// Text without the FF FE mark is taken as UTF-8. Either mark is removed, since left in place it
// would stand before the header and make run() refuse the file.
std::wstring decode_file(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    return kvn::platform::from_utf16le_bytes(bytes.data() + 2, bytes.size() - 2);
  std::string_view utf8(bytes);
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
  return kvn::platform::from_utf8(utf8);
}

// Expects bare \n line ends, as export_key makes them, and writes each as \r\n; a \r already there
// would be doubled.
std::string encode_file(std::wstring_view text) {
  std::wstring crlf;
  for (wchar_t c : text) {
    if (c == L'\n') crlf += L'\r';
    crlf += c;
  }
  return "\xFF\xFE" + kvn::platform::to_utf16le_bytes(crlf);
}

}  // namespace kvn::regtool
