#include "kestrox/globals.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/singleton.h"
#include "framework/core/text_conversion.h"
#include "framework/instkit/halcyne_paths.h"
#include "framework/instkit/product_identity.h"
#include "framework/instkit/product_paths.h"
#include "framework/log/log.h"
#include "framework/settings/settings_interface.h"
#include "framework/system/files.h"
#include "framework/system/hardware_id.h"
#include "platform/files/paths.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "3A61C0D4", line); }

std::wstring join(const std::wstring& folder, const wchar_t* name) {
  if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/') return folder + name;
  return folder + L'\\' + name;
}

}  // namespace

std::wstring ProductLogDirectory() {
  const auto& identity = kvn::product_info::get_product_identity();
  if (identity.product_type == kvn::product_info::product_unknown)
    throw kvn::exceptions::fatal(192, "Unable to determine legacy product enumeration from product identifier!");
  if (identity.product_type == kvn::product_info::product_halcyne)
    return join(kvn::product_info::get_product_halcyne_data_dir(identity.brand_id), L"Logs");
  return kvn::product_info::get_log_dir(kvn::product_info::get_current_product_data_dir());
}

Globals::Globals() {
  stateManager.oldStateMap = {{0, 3}, {1, 0}, {2, 2}, {3, 0}, {4, 4}, {5, 0}, {6, 6}};
}

Globals& Globals::Instance() {
  static kvn::lifetime::basic_singleton<Globals, kvn::lifetime::const_longevity_traits<301001>> globals;
  return globals.get();
}

void Globals::SetUp() {
  if (paths.empty()) {
    try {
      paths.push_back(ProductLogDirectory());
    } catch (const std::exception& e) {
      kvn::log::log_exception(where(__LINE__), e, L"Failed to retrieve data directory that was not provided through command-line");
    }
  }
  if (logPath.empty()) {
    try {
      logPath = ProductLogDirectory();
    } catch (const std::exception& e) {
      kvn::log::log_exception(where(__LINE__), e, L"Failed to retrieve data directory that was not provided through command-line");
    }
    if (logPath.empty() && !paths.empty()) logPath = paths.front();
  }
  if (programPath.empty()) {
    try {
      programPath = kvn::product_info::get_current_product_program_dir();
    } catch (const std::exception& e) {
      kvn::log::Write(4, where(__LINE__), e, "Failed to retrieve program directory that was not provided through command-line");
    }
  }
  if (persistentLogPath.empty()) {
    try {
      std::wstring folder = kvn::product_info::get_persistent_data_dir();
      if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
      const auto cut = folder.find_last_of(L"\\/");
      persistentLogPath = cut == std::wstring::npos ? std::wstring() : folder.substr(0, cut);
    } catch (const std::exception& e) {
      kvn::log::Write(4, where(__LINE__), e, "Failed to retrieve persistent log directory from registry");
    }
  }
  if (configPath.empty()) configPath = join(programPath, L"Setup");
  if (product == -1) {
    kvn::settings::SettingsModuleInterface settings;
    if (settings.Load()) {
      if (auto* module = settings.Get()) {
        std::int32_t value = -1;
        if (module->GetPropertyOrDefault(L"rador://config/common/ProductId", value) == 0) product = value;
      }
    }
  }
  if (hardwareId.empty()) {
    hardwareId.assign(32, 0);
    if (const DWORD code = kvn::systools::GetHardwareId(nullptr, hardwareId.data()); code != 0)
      kvn::log::WriteFormatted(7, where(__LINE__), "GetHardwareId failed, code: {}", code);
  }
  if (version.empty()) {
    try {
      wchar_t own[MAX_PATH] = {};
      GetModuleFileNameW(nullptr, own, MAX_PATH);
      const auto v = kvn::files::get_file_version(own);
      if (v.major == 0 && v.minor == 0 && v.build == 0 && v.revision == 0)
        throw kvn::exceptions::error("Unable to get version information!");
      version = FormatString("%hu.%hu.%hu.%hu", v.major, v.minor, v.build, v.revision);
    } catch (const std::exception& e) {
      kvn::log::LogException(where(__LINE__), e);
      version = "0.0.0.0";
    }
  }
}

namespace {

// One conversion of a format text: its text with the wide forms rewritten to their
// narrow ones, and what its argument is.
enum class arg_kind { none, int_, long_, long_long, size, intmax, ptrdiff, short_, char_, double_, long_double,
                      pointer, narrow_string, wide_string, wide_counted, wide_char, count };

struct conversion {
  std::string spec;  // "%" ... conversion letter, narrow form
  arg_kind kind = arg_kind::none;
  bool star_width = false;
  bool star_precision = false;
  bool is_unsigned = false;
};

// Reads one conversion starting after its '%'; `end` gets the position after it.
// An unknown conversion letter ends the parse: the rest is copied as text.
bool parse_conversion(const char* text, const char*& end, conversion& out) {
  const char* p = text;
  out.spec = "%";
  while (*p != 0 && std::strchr("-+ #0'", *p) != nullptr) out.spec += *p++;
  if (*p == '*') {
    out.star_width = true;
    out.spec += *p++;
  } else {
    while (*p >= '0' && *p <= '9') out.spec += *p++;
  }
  if (*p == '.') {
    out.spec += *p++;
    if (*p == '*') {
      out.star_precision = true;
      out.spec += *p++;
    } else {
      while (*p >= '0' && *p <= '9') out.spec += *p++;
    }
  }
  // Length modifiers, the C ones and the Windows ones (w, I, I32, I64).
  std::string length;
  bool wide = false;
  if (p[0] == 'h' && p[1] == 'h') length = "hh", p += 2;
  else if (p[0] == 'l' && p[1] == 'l') length = "ll", p += 2;
  else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') length = "ll", p += 3;
  else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') length = "", p += 3;
  else if (*p == 'I') length = "z", ++p;
  else if (*p == 'w') wide = true, ++p;
  else if (*p != 0 && std::strchr("hljztL", *p) != nullptr) length = *p++;
  const char letter = *p;
  if (letter == 0) return false;
  ++p;
  switch (letter) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      out.is_unsigned = letter != 'd' && letter != 'i';
      out.kind = length == "hh" ? arg_kind::char_
                 : length == "h" ? arg_kind::short_
                 : length == "l" ? arg_kind::long_
                 : length == "ll" ? arg_kind::long_long
                 : length == "z" ? arg_kind::size
                 : length == "j" ? arg_kind::intmax
                 : length == "t" ? arg_kind::ptrdiff
                                 : arg_kind::int_;
      out.spec += length + letter;
      break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      out.kind = length == "L" ? arg_kind::long_double : arg_kind::double_;
      out.spec += (length == "L" ? "L" : "") + std::string(1, letter);
      break;
    case 'c':
      out.kind = wide || length == "l" ? arg_kind::wide_char : arg_kind::int_;
      out.spec += 'c';
      if (out.kind == arg_kind::wide_char) out.spec.back() = 's';
      break;
    case 'C':
      out.kind = length == "h" ? arg_kind::int_ : arg_kind::wide_char;
      out.spec += out.kind == arg_kind::int_ ? 'c' : 's';
      break;
    case 's':
      out.kind = wide || length == "l" ? arg_kind::wide_string : arg_kind::narrow_string;
      out.spec += 's';
      break;
    case 'S':
      out.kind = length == "h" ? arg_kind::narrow_string : arg_kind::wide_string;
      out.spec += 's';
      break;
    case 'Z':
      if (!wide) return false;
      out.kind = arg_kind::wide_counted;
      out.spec += 's';
      break;
    case 'p':
      out.kind = arg_kind::pointer;
      out.spec += 'p';
      break;
    case 'n':
      out.kind = arg_kind::count;
      break;
    case '%':
      out.kind = arg_kind::none;
      out.spec = "%%";
      break;
    default:
      return false;
  }
  end = p;
  return true;
}

template <typename... Args>
void append_formatted(std::string& out, const std::string& spec, Args... args) {
  const int length = std::snprintf(nullptr, 0, spec.c_str(), args...);
  if (length < 1) return;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(length) + 1);
  std::snprintf(out.data() + at, static_cast<std::size_t>(length) + 1, spec.c_str(), args...);
  out.resize(at + static_cast<std::size_t>(length));
}

// Formats one conversion with its '*' arguments already read.
template <typename T>
void append_value(std::string& out, const conversion& c, int width, int precision, T value) {
  if (c.star_width && c.star_precision) append_formatted(out, c.spec, width, precision, value);
  else if (c.star_width || c.star_precision) append_formatted(out, c.spec, c.star_width ? width : precision, value);
  else append_formatted(out, c.spec, value);
}

}  // namespace

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result;
  // Every wide argument is converted to a narrow copy and its conversion rewritten
  // to the narrow form, so the C runtime's formatter sees only narrow text.
  for (const char* p = format; p != nullptr && *p != 0;) {
    if (*p != '%') {
      result += *p++;
      continue;
    }
    conversion c;
    const char* end = nullptr;
    if (!parse_conversion(p + 1, end, c)) {
      result += p;
      break;
    }
    p = end;
    const int width = c.star_width ? va_arg(args, int) : 0;
    const int precision = c.star_precision ? va_arg(args, int) : 0;
    switch (c.kind) {
      case arg_kind::none:
        result += '%';
        break;
      case arg_kind::int_: case arg_kind::short_: case arg_kind::char_:
        append_value(result, c, width, precision, va_arg(args, int));
        break;
      case arg_kind::long_:
        append_value(result, c, width, precision, va_arg(args, long));
        break;
      case arg_kind::long_long:
        append_value(result, c, width, precision, va_arg(args, long long));
        break;
      case arg_kind::size:
        append_value(result, c, width, precision, va_arg(args, std::size_t));
        break;
      case arg_kind::intmax:
        append_value(result, c, width, precision, va_arg(args, std::intmax_t));
        break;
      case arg_kind::ptrdiff:
        append_value(result, c, width, precision, va_arg(args, std::ptrdiff_t));
        break;
      case arg_kind::double_:
        append_value(result, c, width, precision, va_arg(args, double));
        break;
      case arg_kind::long_double:
        append_value(result, c, width, precision, va_arg(args, long double));
        break;
      case arg_kind::pointer:
        append_value(result, c, width, precision, va_arg(args, void*));
        break;
      case arg_kind::narrow_string: {
        const char* text = va_arg(args, const char*);
        append_value(result, c, width, precision, text != nullptr ? text : "(null)");
        break;
      }
      case arg_kind::wide_string: {
        const wchar_t* text = va_arg(args, const wchar_t*);
        const std::string narrow = text != nullptr ? kvn::to_narrow(std::wstring_view(text)) : "(null)";
        append_value(result, c, width, precision, narrow.c_str());
        break;
      }
      case arg_kind::wide_counted: {
        const auto* text = va_arg(args, const UNICODE_STRING*);
        const std::string narrow =
            text != nullptr && text->Buffer != nullptr
                ? kvn::to_narrow(std::wstring_view(text->Buffer, text->Length / sizeof(WCHAR)))
                : "(null)";
        append_value(result, c, width, precision, narrow.c_str());
        break;
      }
      case arg_kind::wide_char: {
        const wchar_t character = static_cast<wchar_t>(va_arg(args, wint_t));
        const std::string narrow = kvn::to_narrow(std::wstring_view(&character, 1));
        append_value(result, c, width, precision, narrow.c_str());
        break;
      }
      case arg_kind::count:
        // Writing through %n is refused: the count goes nowhere.
        (void)va_arg(args, void*);
        break;
    }
  }
  va_end(args);
  return result;
}

}  // namespace kvn::kestrox
