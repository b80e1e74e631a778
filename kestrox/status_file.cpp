#include "kestrox/status_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "kestrox/globals.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/system/system_time.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "9D3B5F61", line); }

// Ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t epoch_1970 = 116444736000000000;

constexpr char wide_name_mark = '\x01';

std::string narrow_bytes(const std::wstring& text) {
  std::string bytes;
  for (const wchar_t unit : text) bytes.push_back(static_cast<char>(static_cast<unsigned char>(unit)));
  return bytes;
}

std::wstring wide_bytes(const std::string& bytes) {
  std::wstring text;
  for (const char byte : bytes) text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(byte)));
  return text;
}

// Longest part of a damaged line (or field) that is copied into the log.
constexpr std::size_t excerpt_length = 200;

// A line's text as it may go into a log record: each byte is one character of the
// file (code units 0 to 255); control characters become "\xNN", so a record stays
// one line whatever the file holds, and the others their UTF-8 form. A text longer
// than `limit` characters is cut to its first `limit`, followed by "... (N characters)".
std::string LogExcerpt(const std::string& text, std::size_t limit) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const std::size_t shown = std::min(text.size(), limit);
  out.reserve(shown + 32);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (shown < text.size()) out += "... (" + std::to_string(text.size()) + " characters)";
  return out;
}

template <typename T>
T read_number(const std::string& field) {
  const char* begin = field.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) throw std::invalid_argument("no number in field '" + LogExcerpt(field, 40) + "'");
  if (errno == ERANGE || value < static_cast<long long>(std::numeric_limits<T>::min()) ||
      value > static_cast<long long>(std::numeric_limits<T>::max()))
    throw std::out_of_range("number out of range in field '" + LogExcerpt(field, 40) + "'");
  return static_cast<T>(value);
}

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find('|', start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

bool all_digits(const std::string& field) {
  if (field.empty()) return false;
  for (const char c : field)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_recent(std::int64_t time) { return NowTicks() - time < ticks_per_day; }

}  // namespace

std::int64_t NowTicks() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
         epoch_1970;
}

std::string EncodeStatusName(const std::wstring& name) {
  bool narrow = true;
  // The separator, line ends and the mark itself would break the line or misread:
  // a name holding one takes the hexadecimal form too.
  for (const wchar_t unit : name)
    narrow = narrow && static_cast<std::uint32_t>(unit) <= 255 && unit != L'|' && unit != L'\r' && unit != L'\n' &&
             unit != static_cast<wchar_t>(wide_name_mark);
  if (narrow) return narrow_bytes(name);
  static const char digits[] = "0123456789abcdef";
  std::string field(1, wide_name_mark);
  const auto put = [&field](std::uint32_t value) {
    for (int shift = 12; shift >= 0; shift -= 4) field.push_back(digits[(value >> shift) & 0xF]);
  };
  // Four hex digits per UTF-16 unit: a character beyond the 16-bit range is written
  // as its surrogate pair, so that it reads back as the same character.
  for (const wchar_t unit : name) {
    const auto value = static_cast<std::uint32_t>(unit);
    if (value > 0xFFFF && value <= 0x10FFFF) {
      put(0xD800 + ((value - 0x10000) >> 10));
      put(0xDC00 + ((value - 0x10000) & 0x3FF));
    } else {
      put(value & 0xFFFF);
    }
  }
  return field;
}

std::wstring DecodeStatusName(const std::string& field) {
  if (field.empty() || field.front() != wide_name_mark) return wide_bytes(field);
  if ((field.size() - 1) % 4 != 0) throw std::invalid_argument("malformed name field");
  std::wstring name;
  for (std::size_t i = 1; i < field.size(); i += 4) {
    std::uint32_t value = 0;
    for (std::size_t j = i; j < i + 4; ++j) {
      const char c = field[j];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) throw std::invalid_argument("malformed name field");
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    // A low surrogate after a high one completes the character they encode.
    if (value >= 0xDC00 && value <= 0xDFFF && !name.empty()) {
      const auto high = static_cast<std::uint32_t>(name.back());
      if (high >= 0xD800 && high <= 0xDBFF) {
        name.back() = static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (value - 0xDC00));
        continue;
      }
    }
    name.push_back(static_cast<wchar_t>(value));
  }
  return name;
}

std::wstring PayloadSubmitStateManager::FilePath() {
  const std::wstring& directory = Globals::Instance().logPath;
  if (directory.empty() || directory.back() == L'\\' || directory.back() == L'/') return directory + L"Kestrox.status";
  return directory + L"\\Kestrox.status";
}

PayloadSubmitStateManager::~PayloadSubmitStateManager() {
  if (modified) kvn::log::WriteFormatted(5, where(__LINE__), "Destroying modified PayloadSubmitStateManager without saving.");
}

bool PayloadSubmitStateManager::Load() {
  history.clear();
  dailyCount = 0;
  const std::wstring path = FilePath();
  const std::string path_text = kvn::to_narrow(path);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    kvn::log::WriteFormatted(2, where(__LINE__), "Status file '{}' does not exist. Supposing this is the first submit",
                             path_text);
    return false;
  }
  std::string content;
  try {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow == 0 &&
            data.nFileSizeHigh == 0)
          throw kvn::exceptions::error("Status file exists and is empty");
      }
      throw kvn::exceptions::error("Status file exists and failed to open");
    }
    char buffer[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != FALSE) && got > 0) content.append(buffer, got);
    CloseHandle(file);
    if (!ok) throw kvn::exceptions::error("Status file could not be read");
    if (content.empty()) throw kvn::exceptions::error("Status file exists and is empty");
  } catch (const std::exception& e) {
    kvn::log::Write(7, where(__LINE__), e,
                    ("Status file '" + path_text + "' contains errors and cannot be parsed").c_str());
    statusFileDamaged = true;
    return false;
  }

  std::size_t start = 0;
  std::size_t line_number = 0;
  while (start < content.size()) {
    ++line_number;
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    try {
      const auto fields = split_fields(line);
      PayloadKey key{read_number<std::int32_t>(fields.at(0)), {}};
      const std::string& second = fields.at(1);
      if (all_digits(second)) {
        const auto time = read_number<std::int64_t>(second);
        const auto old_state = read_number<std::int32_t>(fields.at(2));
        std::string name = fields.at(3);
        if (name.size() >= 7 && name.compare(name.size() - 7, 7, ".status") == 0) name.resize(name.size() - 7);
        key.name = DecodeStatusName(name);
        const auto translated = oldStateMap.find(old_state);
        history[key] = {{time, translated == oldStateMap.end() ? 0 : translated->second}};
        if (is_recent(time)) ++dailyCount;
      } else {
        key.name = DecodeStatusName(second);
        auto& entries = history[key];
        entries.clear();
        for (std::size_t i = 2; i < fields.size(); i += 2) {
          const auto time = read_number<std::int64_t>(fields[i]);
          if (i + 1 >= fields.size())
            throw std::invalid_argument("missing state after time " + LogExcerpt(fields[i], 40));
          const auto state = read_number<std::int32_t>(fields[i + 1]);
          entries.push_back({time, state});
          if (is_recent(time)) ++dailyCount;
        }
      }
    } catch (const std::exception& e) {
      // A damaged line may be megabytes long or binary: the log gets a bounded,
      // escaped excerpt of it and the line's number.
      kvn::log::Write(7, where(__LINE__), e,
                      ("Failed to parse line '" + LogExcerpt(line, excerpt_length) + "' from status file, line " +
                       std::to_string(line_number))
                          .c_str());
      statusFileDamaged = true;
    }
  }
  return !statusFileDamaged;
}

bool PayloadSubmitStateManager::Save() {
  try {
    const std::wstring path = FilePath();
    std::string content;
    for (const auto& [key, entries] : history) {
      if (entries.empty()) continue;
      content += std::to_string(key.type) + "|" + EncodeStatusName(key.name);
      for (const auto& entry : entries) content += "|" + std::to_string(entry.time) + "|" + std::to_string(entry.state);
      content += "\r\n";
    }
    // The new content goes to a temporary file first and replaces the status file by
    // rename only when it is complete.
    const std::wstring temporary = path + L".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      kvn::log::WriteFormatted(7, where(__LINE__), "Failed to open '{}' for saving due to error: {}",
                               kvn::to_narrow(path), static_cast<std::int32_t>(GetLastError()));
      return false;
    }
    DWORD written = 0;
    const bool wrote = content.empty() || (WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written,
                                                     nullptr) != FALSE &&
                                           written == content.size());
    const bool flushed = wrote && FlushFileBuffers(file) != FALSE;
    CloseHandle(file);
    if (!flushed || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const auto error = static_cast<std::int32_t>(GetLastError());
      DeleteFileW(temporary.c_str());
      kvn::log::WriteFormatted(7, where(__LINE__), "Failed to open '{}' for saving due to error: {}",
                               kvn::to_narrow(path), error);
      return false;
    }
    modified = false;
    return true;
  } catch (const std::exception& e) {
    kvn::log::Write(7, where(__LINE__), e, "Failed to save submit state: ");
    return false;
  }
}

std::vector<SubmitHistoryEntry> PayloadSubmitStateManager::GetHistory(std::int32_t type, const std::wstring& name) const {
  const auto found = history.find(PayloadKey{type, name});
  return found == history.end() ? std::vector<SubmitHistoryEntry>() : found->second;
}

void PayloadSubmitStateManager::Record(std::int32_t type, const std::wstring& name, std::int32_t state) {
  const std::int64_t now = NowTicks();
  modified = true;
  auto [entry, inserted] = history.try_emplace(PayloadKey{type, name});
  if (inserted) ++dailyCount;
  entry->second.push_back({now, state});
}

}  // namespace kvn::kestrox
