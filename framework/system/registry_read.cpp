// Reading registry values: raw queries with their retries, typed reads, the
// multi-string split and environment expansion.
#include <algorithm>
#include <gsl/narrow>
#include <type_traits>

#include "framework/system/registry.h"
#include "platform/base/errors.h"
#include "platform/system/environment.h"

namespace kvn::registry {
namespace {

// The first query goes to a buffer on the stack: 128 characters for text, 128
// bytes for byte data.
constexpr DWORD stack_text_bytes = 128 * sizeof(WCHAR);
constexpr DWORD stack_byte_bytes = 128;
constexpr int data_query_attempts = 5;

// Tries the stack buffer first, so small values need a single query. Only ERROR_MORE_DATA leads on
// to `data`, sized from what the registry reported; as the value may grow between calls, that step
// repeats up to five times, each round using the size left by the one before. Returns the stored
// type, which callers must check themselves.
template <typename Unit, typename Container>
DWORD raw_query(HKEY key, std::wstring_view name, Container& data, DWORD stack_bytes) {
  auto query = detail::calls().query_value;
  // A string view need not end in a NUL, but the query takes a NUL-terminated name, hence the
  // copy.
  const name_wstring value_name(name);
  alignas(8) std::uint8_t stack[stack_text_bytes > stack_byte_bytes ? stack_text_bytes : stack_byte_bytes];
  DWORD type = 0;
  DWORD size = stack_bytes;
  LONG status = query(key, value_name.c_str(), nullptr, &type, stack, &size);
  if (status == 0) {
    const auto* first = reinterpret_cast<const Unit*>(stack);
    // The size is in bytes and only whole units are kept: 7 bytes of text give 3 characters.
    data.assign(first, first + size / sizeof(Unit));
    return type;
  }
  if (status != static_cast<LONG>(ERROR_MORE_DATA))
    throw_registry_error(status, {L"Cannot query registry value size", nullptr, name});
  for (int attempt = 0; attempt < data_query_attempts; ++attempt) {
    // Rounds up so the buffer is never smaller than the size passed with it: 301 bytes of text
    // need 151 characters, which is 302 bytes.
    data.resize((size + sizeof(Unit) - 1) / sizeof(Unit));
    status = query(key, value_name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
    if (status != static_cast<LONG>(ERROR_MORE_DATA)) break;
  }
  // Handled ahead of the general mapping so that running out of attempts gets its own message and
  // code -1 instead of the raw status.
  if (status == static_cast<LONG>(ERROR_MORE_DATA))
    throw exceptions::registry_error(
        -1, L"Cannot query registry data due to '" + std::wstring(name) + L"' value changed too often");
  throw_registry_error(status, {L"Cannot query registry value data", nullptr, name});
  // Cuts the rounded-up buffer to what was actually written, which may also be less than first
  // reported if the value shrank in between.
  data.resize(size / sizeof(Unit));
  return type;
}

// Reads a fixed-size number of `expected_type`; the buffer starts zeroed and
// the stored size must be exactly the number's.
template <typename Number>
Number read_number(const key_vessel& vessel, std::wstring_view name, DWORD expected_type) {
  const key_handle key = open_key(vessel, KEY_QUERY_VALUE);
  const name_wstring value_name(name);
  Number value = 0;
  DWORD type = 0;
  DWORD size = sizeof(Number);
  const LONG status =
      detail::calls().query_value(key.get(), value_name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  // A stored value larger than the number already fails here with ERROR_MORE_DATA, whatever its
  // type, so the type mismatch below is reported only for data that fits.
  throw_registry_error(status, {L"Cannot query registry value", nullptr, name});
  if (type != expected_type) throw exceptions::bad_type_queried(name, expected_type, type);
  // Catches data that is too short, such as a REG_DWORD stored with 2 bytes, which would otherwise
  // pass as a number padded with zeros.
  if (size != sizeof(Number))
    throw exceptions::registry_error(static_cast<int>(ERROR_INVALID_DATA),
                                     format_error_context({L"Cannot query registry value", nullptr, name}));
  return value;
}

}  // namespace

template <typename Result>
Result query_raw_value(HKEY key, std::wstring_view name) {
  using Unit = typename decltype(Result::data)::value_type;
  Result result;
  // The unit type of the result's `data` selects the stack limit: 128 bytes for byte data, 256
  // bytes for text.
  result.type = raw_query<Unit>(key, name, result.data,
                                std::is_same_v<Unit, std::uint8_t> ? stack_byte_bytes : stack_text_bytes);
  return result;
}

// The template body is visible only in this source file, so these instantiations are what other
// files link against; a new result type needs its own line here.
template raw_wstring query_raw_value<raw_wstring>(HKEY key, std::wstring_view name);
template raw_wchars query_raw_value<raw_wchars>(HKEY key, std::wstring_view name);
template raw_bytes query_raw_value<raw_bytes>(HKEY key, std::wstring_view name);

std::uint32_t get_dword(const key_vessel& vessel, std::wstring_view name) {
  return read_number<std::uint32_t>(vessel, name, REG_DWORD);
}

std::uint64_t get_qword(const key_vessel& vessel, std::wstring_view name) {
  return read_number<std::uint64_t>(vessel, name, REG_QWORD);
}

// Accepts plain, expandable and link text; for other types the error names REG_SZ as the expected
// one. Trailing NULs are dropped because the stored data may or may not include a terminator,
// while NULs further inside are kept.
std::wstring get_string(const key_vessel& vessel, std::wstring_view name) {
  const key_handle key = open_key(vessel, KEY_QUERY_VALUE);
  raw_wstring raw = query_raw_value<raw_wstring>(key.get(), name);
  if (raw.type != REG_SZ && raw.type != REG_EXPAND_SZ && raw.type != REG_LINK)
    throw exceptions::bad_type_queried(name, REG_SZ, raw.type);
  while (!raw.data.empty() && raw.data.back() == L'\0') raw.data.pop_back();
  // Text without a percent sign has nothing to expand and skips the two expansion calls.
  if (raw.type == REG_EXPAND_SZ && raw.data.find(L'%') != std::wstring::npos)
    return expand_environment_strings(raw.data);
  // `raw.data` is a member, not a local variable, so without the move it would be copied.
  return std::move(raw.data);
}

std::vector<std::uint8_t> get_binary(const key_vessel& vessel, std::wstring_view name) {
  const key_handle key = open_key(vessel, KEY_QUERY_VALUE);
  raw_bytes raw = query_raw_value<raw_bytes>(key.get(), name);
  if (raw.type != REG_BINARY) throw exceptions::bad_type_queried(name, REG_BINARY, raw.type);
  return std::move(raw.data);
}

DWORD get_value_type(const key_vessel& vessel, std::wstring_view name) {
  const key_handle key = open_key(vessel, KEY_QUERY_VALUE);
  const name_wstring value_name(name);
  DWORD type = 0;
  // With no data buffer and no size the query reports just the type, so the value's length doesn't
  // matter.
  const LONG status = detail::calls().query_value(key.get(), value_name.c_str(), nullptr, &type, nullptr, nullptr);
  throw_registry_error(status, {L"Cannot query registry value type", vessel.path(), name});
  return to_value_type(type);
}

// `out` is assigned only after a complete read and keeps its old value on failure. A missing
// value, a wrong type and denied access all end as false, so callers can't tell them apart.
bool try_get_dword(const key_vessel& vessel, std::wstring_view name, std::uint32_t& out) {
  try {
    out = get_dword(vessel, name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool try_get_qword(const key_vessel& vessel, std::wstring_view name, std::uint64_t& out) {
  try {
    out = get_qword(vessel, name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::uint32_t read_dword_value(const value_ref& value) {
  // The vessel built from the bare handle doesn't own it, so the key stays open for the holder of
  // `value`; it must have been opened with KEY_QUERY_VALUE.
  return get_dword(key_vessel(value.key.get()), value.name.view());
}

std::uint64_t read_qword_value(const value_ref& value) {
  return get_qword(key_vessel(value.key.get()), value.name.view());
}

std::vector<std::wstring> read_multi_string_value(const value_ref& value) {
  const key_handle key = open_key(key_vessel(value.key.get()), KEY_QUERY_VALUE);
  const raw_wchars raw = query_raw_value<raw_wchars>(key.get(), value.name.view());
  if (raw.type != REG_MULTI_SZ) throw exceptions::bad_type_queried(value.name.view(), REG_MULTI_SZ, raw.type);
  return split_multi_string(std::wstring_view(raw.data.data(), raw.data.size()));
}

// Splits at NULs and leaves out the one that closes the list. For `a`, NUL, `b`, NUL, NUL the size
// is 5 and `last` is 4: NULs found at 1 and 3 yield "a" and "b", then position 4 leaves one
// character and the loop stops. Data with fewer than two NULs gives an empty list.
std::vector<std::wstring> split_multi_string(std::wstring_view data) {
  const auto nul_count = static_cast<std::size_t>(std::count(data.begin(), data.end(), L'\0'));
  std::vector<std::wstring> strings;
  if (nul_count < 2) return strings;
  strings.reserve(nul_count - 1);
  const std::size_t last = data.size() - 1;
  std::size_t position = 0;
  while (data.size() - position > 1) {
    std::size_t end = data.substr(0, last).find(L'\0', position);
    // Reached when the closing NUL of the list is absent: in `a`, NUL, `b`, NUL the final NUL lies
    // outside the searched range, so `last` ends "b" and the loop.
    if (end == std::wstring_view::npos) end = last;
    strings.emplace_back(data.substr(position, end - position));
    if (end == last) break;
    position = end + 1;
  }
  return strings;
}

// Asks for the needed size first, then expands into a string of exactly that size.
std::wstring expand_environment_strings(const std::wstring& text) {
  (void)gsl::narrow<DWORD>(text.size());
  const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (needed == 0) throw exceptions::registry_error(L"String environment expansion failed");
  // `needed` counts the terminator, which lands in the string's own terminator slot: a 5-character
  // result reports 6 and gets a string of 5.
  std::wstring expanded(needed - 1, L'\0');
  const DWORD written = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed);
  if (written == 0) throw exceptions::registry_error(L"String environment expansion failed");
  // An environment variable may change between the two calls; a differing count means the string's
  // length no longer fits the text, so it is rejected.
  if (written != needed)
    throw exceptions::registry_error(L"String environment expansion failed due to unexpected buffer size");
  return expanded;
}

}  // namespace kvn::registry
