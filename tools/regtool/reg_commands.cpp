/*
 * Converts between stored registry values and the text that regtool's query and set commands show
 * and take. Both commands split the key name with split_key_name, hold the opened key in a
 * key_holder that closes it on return, and match type numbers to names through kTypes. A query
 * fills its output text only after the reads have succeeded. A set parses the type and the data
 * completely before it creates or opens the key, so bad input leaves no new key behind. Failures
 * come back as a result with a status and a message for the caller to print.
 */
#include "tools/regtool/reg_commands.h"

#include <cstdint>
#include <cwchar>
#include <vector>

#include "platform/base/errors.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_bytes.h"
#include "platform/base/utf16.h"

namespace kvn::regtool {

namespace {

using kvn::platform::registry_stored_value;

struct type_name {
  DWORD type;
  const wchar_t* name;
};

// Read in both directions: name_of goes from number to name, set_value from name to number. A type
// added here can also be set, so set_value's switch needs a case for it; otherwise it reaches the
// default branch, which accepts only empty data.
constexpr type_name kTypes[] = {
    {REG_NONE, L"REG_NONE"},   {REG_SZ, L"REG_SZ"},       {REG_EXPAND_SZ, L"REG_EXPAND_SZ"},
    {REG_BINARY, L"REG_BINARY"}, {REG_DWORD, L"REG_DWORD"}, {REG_DWORD_BIG_ENDIAN, L"REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, L"REG_LINK"},   {REG_MULTI_SZ, L"REG_MULTI_SZ"}, {REG_QWORD, L"REG_QWORD"},
};

std::wstring name_of(DWORD type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  // A type outside the table shows its number in decimal, so 100 gives REG_TYPE_100. set_value
  // doesn't accept that form.
  return L"REG_TYPE_" + std::to_wstring(type);
}

// Starts at the last byte, the most significant one: 2A 01 gives 0x01, then 0x012A. The result
// holds 8 bytes at most; data_text passes 4 or 8.
std::uint64_t little_endian(const std::string& bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

std::wstring data_text(const registry_stored_value& value) {
  wchar_t buffer[32];
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
    case REG_MULTI_SZ: {
      // Trailing NULs are dropped and an inner one is shown as \0, the form set_value reads: the
      // stored items a and b come out as a\0b.
      std::wstring text = kvn::platform::from_utf16le_bytes(value.bytes.data(), value.bytes.size());
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      std::wstring shown;
      for (wchar_t c : text) {
        if (c == L'\0')
          shown += L"\\0";
        else
          shown += c;
      }
      return shown;
    }
    case REG_DWORD:
    case REG_QWORD:
      if (value.bytes.size() == (value.type == REG_DWORD ? 4u : 8u)) {
        std::swprintf(buffer, 32, L"0x%llx", static_cast<unsigned long long>(little_endian(value.bytes)));
        return buffer;
      }
      // A number whose size doesn't fit its type is shown as hex bytes, like the types without a
      // case of their own.
      [[fallthrough]];
    default: {
      std::wstring hex;
      for (char c : value.bytes) {
        std::swprintf(buffer, 32, L"%02X", static_cast<unsigned char>(c));
        hex += buffer;
      }
      return hex;
    }
  }
}

// Reads decimal, or hexadecimal after 0x, up to and including `limit`. `out` is written only on
// success; empty text, a bare 0x and a sign are refused.
bool parse_number(std::wstring_view text, std::uint64_t limit, std::uint64_t& out) {
  if (text.empty()) return false;
  int base = 10;
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t v = 0;
  for (wchar_t c : text) {
    int d = -1;
    if (c >= L'0' && c <= L'9') d = c - L'0';
    if (base == 16 && c >= L'a' && c <= L'f') d = c - L'a' + 10;
    if (base == 16 && c >= L'A' && c <= L'F') d = c - L'A' + 10;
    if (d < 0 || d >= base) return false;
    // Tests before multiplying, so v can't wrap even when the limit is UINT64_MAX. With limit 255,
    // the last digit of 256 compares 25 with (255 - 6) / 10 = 24 and fails, while 255 compares 25
    // with 25 and passes.
    if (v > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

result bad(const std::string& what) { return {static_cast<LONG>(ERROR_INVALID_PARAMETER), what}; }

// Closes the key on every return path. out() doesn't close a key already held, so each holder is
// filled once.
class key_holder {
 public:
  ~key_holder() {
    if (key_) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

result query_values(std::wstring_view full_key_name, const std::wstring* value_name, std::wstring& text) {
  HKEY root = nullptr;
  std::wstring root_name, sub;
  if (!split_key_name(full_key_name, root, root_name, sub))
    return bad("unknown root key in " + kvn::platform::to_utf8(full_key_name));
  key_holder key;
  if (LONG s = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, key.out()); s != 0)
    return {s, "cannot open " + kvn::platform::to_utf8(full_key_name) + ": error " + std::to_string(s)};
  std::vector<registry_stored_value> values;
  if (value_name) {
    registry_stored_value one;
    std::wstring name = *value_name == L"@" ? std::wstring() : *value_name;
    if (LONG s = kvn::platform::registry_query_stored_value(key.get(), name, one); s != 0)
      return {s, "cannot read the value " + kvn::platform::to_utf8(*value_name) + ": error " + std::to_string(s)};
    values.push_back(std::move(one));
  } else if (LONG s = kvn::platform::registry_enum_stored_values(key.get(), values); s != 0) {
    return {s, "cannot read the values: error " + std::to_string(s)};
  }
  text = (sub.empty() ? root_name : root_name + L"\\" + sub) + L"\n";
  for (const auto& v : values)
    text += L"    " + (v.name.empty() ? std::wstring(L"(Default)") : v.name) + L"    " + name_of(v.type) + L"    " +
            data_text(v) + L"\n";
  return {};
}

result set_value(std::wstring_view full_key_name, std::wstring_view value_name, std::wstring_view type_text,
                 std::wstring_view data) {
  HKEY root = nullptr;
  std::wstring root_name, sub;
  if (!split_key_name(full_key_name, root, root_name, sub))
    return bad("unknown root key in " + kvn::platform::to_utf8(full_key_name));
  DWORD type = 0;
  bool known = false;
  for (const auto& t : kTypes)
    if (type_text == t.name) type = t.type, known = true;
  if (!known) return bad("unknown value type " + kvn::platform::to_utf8(type_text));

  std::string bytes;
  std::uint64_t number = 0;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
      bytes = kvn::platform::to_utf16le_bytes(data);
      bytes.append(2, '\0');
      break;
    case REG_MULTI_SZ: {
      std::wstring items;
      for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == L'\\' && i + 1 < data.size() && data[i + 1] == L'0') {
          items += L'\0';
          ++i;
        } else {
          items += data[i];
        }
      }
      // Each item ends in a NUL and one more ends the list: a\0b becomes a, NUL, b, NUL, NUL.
      // Empty data stores the final NUL alone.
      if (!data.empty()) items += L'\0';
      items += L'\0';
      bytes = kvn::platform::to_utf16le_bytes(items);
      break;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
    case REG_QWORD: {
      bool wide = type == REG_QWORD;
      if (!parse_number(data, wide ? UINT64_MAX : UINT32_MAX, number))
        return bad("not a number of the type: " + kvn::platform::to_utf8(data));
      // The lowest byte goes first: 258 gives 02 01 00 00, which the big-endian type then reverses
      // to 00 00 01 02.
      for (int i = 0; i < (wide ? 8 : 4); ++i) bytes.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
      if (type == REG_DWORD_BIG_ENDIAN) bytes = std::string(bytes.rbegin(), bytes.rend());
      break;
    }
    case REG_BINARY:
      if (data.size() % 2 != 0) return bad("REG_BINARY data needs an even number of hexadecimal digits");
      for (std::size_t i = 0; i < data.size(); i += 2) {
        std::uint64_t byte = 0;
        // The prefix makes parse_number read the pair as hexadecimal; without it, 10 would mean
        // ten and FF would be refused.
        std::wstring pair = L"0x" + std::wstring(data.substr(i, 2));
        if (!parse_number(pair, 0xFF, byte)) return bad("bad hexadecimal digits in REG_BINARY data");
        bytes.push_back(static_cast<char>(byte));
      }
      break;
    default:
      if (!data.empty()) return bad("REG_NONE takes no data");
  }
  key_holder key;
  if (LONG s = RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), nullptr); s != 0)
    return refused_change(s, "cannot create " + kvn::platform::to_utf8(full_key_name) + ": error " + std::to_string(s),
                          root, sub, false);
  std::wstring name = value_name == L"@" ? std::wstring() : std::wstring(value_name);
  if (LONG s = kvn::platform::registry_set_stored_value(key.get(), name, type, bytes); s != 0)
    return refused_change(s, "cannot set the value: error " + std::to_string(s), root, sub, false);
  return {};
}

}  // namespace kvn::regtool
