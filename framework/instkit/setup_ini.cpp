// The setup file's record: construction with a fresh identifier and the
// persistent identity, the parse of "setup.ini" and the build-number completion.
#include "framework/instkit/setup_ini.h"

#include <cwctype>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "framework/core/base64.h"
#include "framework/core/format_guid.h"
#include "framework/core/hex.h"
#include "framework/core/nocase.h"
#include "framework/core/split.h"
#include "framework/instkit/product_paths.h"
#include "framework/root/random.h"
#include "framework/system/files.h"
#include "framework/system/ini_file.h"
#include "framework/system/registry.h"
#include "platform/base/utf16.h"

namespace kvn::instkit {

namespace {

// The first UTF-16 unit of a character, which decides the order of two texts
// unless both characters share it.
std::uint32_t leading_unit(wchar_t w) {
  const auto c = static_cast<std::uint32_t>(w);
  // Matters where wchar_t holds whole code points. U+1F600 gives 0xD800 + (0xF600 >> 10) = 0xD83D,
  // so it sorts before U+FF5E, as it does in UTF-16, although its code point is larger.
  if (c >= 0x10000 && c <= 0x10FFFF) return 0xD800 + ((c - 0x10000) >> 10);
  return c;
}

// Leading white space and an optional sign; returns the position of the digits.
std::size_t skip_blanks_and_sign(std::wstring_view text, bool& negative) {
  std::size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  // May equal text.size() when no digits follow; the digit reader then reports that it found none.
  return i;
}

bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Reads the digits into a magnitude that saturates at `limit` + 1.
std::uint64_t read_magnitude(std::wstring_view text, std::size_t& i, std::uint64_t limit, bool& any) {
  // One above the limit marks "too large", so `limit` must be below the largest 64-bit value or
  // this wraps to 0.
  const std::uint64_t cap = limit + 1;
  std::uint64_t value = 0;
  any = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    any = true;
    const auto digit = static_cast<std::uint64_t>(text[i] - L'0');
    // The test runs before the multiplication, so the value can't pass the cap. With limit
    // 4294967295, the text "4294967296" reaches 429496729, passes the test with digit 6 and
    // becomes exactly the cap. Once there it stays there, however many digits follow.
    value = value > (cap - digit) / 10 ? cap : value * 10 + digit;
  }
  return value;
}

// Lenient conversion: text without digits gives 0, whatever follows the digits is ignored ("12abc"
// is 12), and values out of range are clamped to the nearest end.
template <typename Number>
Number to_signed(std::wstring_view text) {
  bool negative = false;
  std::size_t i = skip_blanks_and_sign(text, negative);
  bool any = false;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<Number>::max());
  // The limit is max + 1 because the negative range reaches one further than the positive one.
  const std::uint64_t magnitude = read_magnitude(text, i, max + 1, any);
  if (!any) return 0;
  if (negative) {
    // For 32 bits "-2147483648" has magnitude 2147483648, above max, and lands here. Returning the
    // minimum directly avoids converting a magnitude that has no positive counterpart in the type.
    if (magnitude > max) return std::numeric_limits<Number>::min();
    return static_cast<Number>(-static_cast<Number>(magnitude));
  }
  if (magnitude > max) return std::numeric_limits<Number>::max();
  return static_cast<Number>(magnitude);
}

std::wstring value_text(const ini::section& section, std::wstring_view name, std::wstring_view default_value) {
  return section.get_string(name, default_value);
}

// Lets callers read a missing section as one without values, so that their defaults apply and no
// null check is needed.
const ini::section& section_or_empty(const ini::section* section) { return section ? *section : ini::empty_section; }

// Matches without regard to case; an unrecognised word counts as Silent. The two parsers below
// work the same way, each with its own default.
UiStartType ui_start_type_of(const std::wstring& text) {
  if (strings::icompare(text, L"Silent") == 0) return UiStartType::Silent;
  if (strings::icompare(text, L"Welcome") == 0) return UiStartType::Welcome;
  return UiStartType::Silent;
}

SetupProgressType progress_type_of(const std::wstring& text) {
  if (strings::icompare(text, L"Toaster") == 0) return SetupProgressType::Toaster;
  if (strings::icompare(text, L"Nag") == 0) return SetupProgressType::Nag;
  if (strings::icompare(text, L"Dialog") == 0) return SetupProgressType::Dialog;
  return SetupProgressType::Toaster;
}

SetupStartType start_type_of(const std::wstring& text) {
  if (strings::icompare(text, L"Silent") == 0) return SetupStartType::Silent;
  if (strings::icompare(text, L"Progress") == 0) return SetupStartType::Progress;
  if (strings::icompare(text, L"ShellIcon") == 0) return SetupStartType::ShellIcon;
  return SetupStartType::Silent;
}

// Writes into a record that may already hold data: the session id changes only if the file has
// one, and entries are added or replaced by number, not cleared first.
void read_delayed_installation(const ini::section& delayed, DelayedInstallation& out) {
  out.is_needed = delayed.get_int(L"IsNeeded", 0) != 0;
  if (delayed.values.count(L"SessionId") != 0) out.session_id = delayed.get_int(L"SessionId", 0);
  // The command line is stored as base64 over UTF-16LE bytes, so it is decoded in two steps.
  const std::wstring encoded = value_text(delayed, L"CmdLine", L"");
  const std::vector<std::uint8_t> bytes = base64_decode(encoded.data(), encoded.size());
  out.cmd_line = platform::from_utf16le_bytes(bytes.data(), bytes.size());

  for (const std::wstring& name : delayed.get_section_names()) {
    const ini::section& child = section_or_empty(delayed.find_section(name, L"."));
    // The section name is the entry number, reduced to its low byte: "258" becomes 2. Names that
    // aren't numbers, and multiples of 256, become 0 and are skipped.
    const auto number = static_cast<std::uint8_t>(detail::to_int32(name) & 0xFF);
    if (number == 0) continue;
    // A missing key leaves these defaults, which are the same values the parsers give for an
    // unrecognised word.
    SetupStartType start = SetupStartType::Silent;
    SetupProgressType progress = SetupProgressType::Toaster;
    UiStartType ui = UiStartType::Silent;
    if (child.values.count(L"SetupStartType") != 0) start = start_type_of(value_text(child, L"SetupStartType", L""));
    if (child.values.count(L"SetupProgressType") != 0)
      progress = progress_type_of(value_text(child, L"SetupProgressType", L""));
    if (child.values.count(L"UiStartType") != 0) ui = ui_start_type_of(value_text(child, L"UiStartType", L""));
    std::set<std::wstring, utf16_less> components;
    // Only the names of the values matter here; what they are set to isn't read.
    for (const std::wstring& component : section_or_empty(child.find_section(L"Components", L".")).get_value_names())
      components.insert(component);
    // The entry is created only now, and all its fields are replaced, so two sections that reduce
    // to the same number don't mix: the later one wins.
    DelayedEntry& entry = out.entries[number];
    entry.setup_start_type = start;
    entry.setup_progress_type = progress;
    entry.ui_start_type = ui;
    entry.components = std::move(components);
  }
}

void read_part_version(const ini::section& section, PartVersion& out) {
  out.name = value_text(section, L"name", L"");
  out.version = static_cast<std::uint32_t>(section.get_int(L"version", 0));
  out.time = section.get_int64(L"time");
  try {
    // The bytes are assigned only if the whole text converts. Name, version and time have been
    // replaced by then, whatever happens here.
    out.dsa = hex_to_bytes(value_text(section, L"dsa", L""));
  } catch (const std::invalid_argument&) {
    // An invalid digit keeps what the part held before.
  }
}

// "name,version,time" entries of product.parts.current or product.parts.latest.
void read_product_part_list(const ini::ini_file& document, std::wstring_view section_name,
                            std::map<std::wstring, PartInfo, utf16_less>& parts, PartVersion PartInfo::*which) {
  const ini::section* list = document.find_section(section_name, L".");
  if (!list) return;
  for (const auto& [name, text] : list->values) {
    const std::vector<std::wstring> pieces = split(text, L",", true);
    // Entries need exactly three pieces; anything else is dropped without an error, as are entries
    // whose first piece is "iex".
    if (pieces.size() != 3 || pieces[0] == L"iex") continue;
    const auto found = parts.find(name);
    // A record that has both a name and a nonzero version is kept. This list only fills gaps left
    // by the "parts" sections, so it has to be read after them.
    if (found != parts.end() && !((found->second.*which).name.empty() || (found->second.*which).version == 0))
      continue;
    // A version piece that is no number is skipped alone, so one bad entry
    // neither hides the rest of the file nor leaves the record half-read.
    const std::optional<std::uint32_t> version = detail::to_uint32(pieces[1]);
    if (!version) continue;
    // Indexing creates the part if it is new, which is why the version is checked first: a
    // rejected entry leaves no empty part behind.
    PartVersion& target = parts[name].*which;
    target.name = pieces[0];
    target.version = *version;
    target.time = detail::to_int64(pieces[2]);
  }
}

void read_groups(const ini::section& section, std::map<std::wstring, std::int32_t, utf16_less>& groups) {
  for (const std::wstring& group : section.get_value_names()) groups[group] = section.get_int(group, 0);
}

}  // namespace

// Orders by UTF-16 units whatever the width of wchar_t, so the maps and sets keyed with it iterate
// in the same order on each platform. Characters that share a first unit are ordered by their full
// value, and a text sorts before its own extensions ("ab" before "abc").
bool utf16_less::operator()(std::wstring_view a, std::wstring_view b) const noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const std::uint32_t x = leading_unit(a[i]);
    const std::uint32_t y = leading_unit(b[i]);
    if (x != y) return x < y;
    return static_cast<std::uint32_t>(a[i]) < static_cast<std::uint32_t>(b[i]);
  }
  return a.size() < b.size();
}

namespace detail {

// Spreads 128 random bits over the GUID and then overwrites six of them with the version and
// variant marks of a random (version 4) UUID.
GUID make_installation_guid(std::uint64_t r1, std::uint64_t r2) {
  GUID guid{};
  guid.Data1 = static_cast<std::uint32_t>(r1);
  guid.Data2 = static_cast<std::uint16_t>(r1 >> 32);
  // The top 16 bits of `r1` lose their highest four to the version digit: 0xABCD becomes 0x4BCD.
  guid.Data3 = static_cast<std::uint16_t>(((r1 >> 48) & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(r2 >> (8 * i));
  // The top two bits become 10, so 0xFF turns into 0xBF and the first digit of this byte is 8, 9,
  // A or B.
  guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
  return guid;
}

// Turns a bare build number into a full version with major in bits 24 to 31, minor in bits 16 to
// 23 and the build in the low 16. Zero and values above 65535 are returned unchanged, so applying
// it twice does no harm.
std::uint32_t complete_build_number(std::uint32_t version, std::int32_t edition) {
  if (version < 1 || version > 65535) return version;
  // A negative edition, such as the -1 of a missing value, becomes a huge number that is in
  // neither set and so gets 8.0.
  const auto e = static_cast<std::uint32_t>(edition);
  std::uint32_t major = 8;
  std::uint32_t minor = 0;
  const bool first_set = e == 1 || e == 2 || e == 3 || e == 12 || e == 15 || e == 16 || e == 19 || (e >= 21 && e <= 33);
  const bool second_set = e == 14 || e == 17 || e == 18 || e == 20;
  if (first_set) {
    struct step {
      std::uint32_t up_to, major, minor;
    };
    // Upper bounds, inclusive and ascending; the first that fits decides. Edition 1 with build 800
    // passes 720, stops at 909 and gets 5.1. Builds above 2214 keep the 10.3 set before the loop.
    static constexpr step steps[] = {{720, 5, 0},   {909, 5, 1},   {1382, 6, 0},  {1474, 7, 0},
                                     {1995, 8, 0},  {2021, 9, 0},  {2208, 10, 0}, {2214, 10, 2}};
    major = 10;
    minor = 3;
    for (const step& s : steps) {
      if (version <= s.up_to) {
        major = s.major;
        minor = s.minor;
        break;
      }
    }
  } else if (second_set) {
    major = 10;
    minor = version <= 2504 ? 0 : version == 2505 ? 2 : 3;
  }
  // Edition 1 with build 2100 gets 10.0: 10 * 16777216 + 0 + 2100 = 167774260.
  return major * 16777216u + minor * 65536u + version;
}

std::int32_t to_int32(std::wstring_view text) { return to_signed<std::int32_t>(text); }
std::int64_t to_int64(std::wstring_view text) { return to_signed<std::int64_t>(text); }

// Strict where the signed conversions are lenient: no digits or a value above 4294967295 gives no
// result instead of 0 or a clamped number. A minus sign wraps, so "-1" gives 4294967295.
std::optional<std::uint32_t> to_uint32(std::wstring_view text) {
  bool negative = false;
  std::size_t i = skip_blanks_and_sign(text, negative);
  bool any = false;
  const std::uint64_t magnitude = read_magnitude(text, i, 0xFFFFFFFFull, any);
  if (!any || magnitude > 0xFFFFFFFFull) return std::nullopt;
  const auto value = static_cast<std::uint32_t>(magnitude);
  return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

}  // namespace detail

SetupIni::SetupIni() {
  const std::uint64_t r1 = root::generate_random();
  const std::uint64_t r2 = root::generate_random();
  guid = format_guid(detail::make_installation_guid(r1, r2));
  guid_created = static_cast<std::int64_t>(std::time(nullptr));
  // Has to come last, because it may copy the identifier and creation time set just above.
  ReadPersistentIdentity();
}

// Reads the identity kept across installations; it writes nothing back. If the key can't be
// opened, the persistent fields stay as they were. If it opens but holds no usable GUID, the fresh
// identifier and its time stand in.
void SetupIni::ReadPersistentIdentity() {
  const std::wstring subkey = product_info::get_persistent_storage_name();
  registry::key_handle key;
  try {
    key = registry::open_key(registry::key_vessel(HKEY_CLASSES_ROOT, subkey, 0, 0), KEY_QUERY_VALUE);
  } catch (const registry::exceptions::registry_error&) {
    return;
  }
  // Uses the handle held by `key`, which is declared earlier and so outlives it.
  const registry::key_vessel opened(key.get());
  try {
    persistent_guid = registry::get_string(opened, L"GUID");
  } catch (const std::exception&) {
    persistent_guid.clear();
  }
  if (!persistent_guid.empty()) {
    try {
      // A registry error gives creation time 0 but keeps the GUID; text that is no number gives 0
      // too, through to_int64.
      persistent_guid_created = detail::to_int64(registry::get_string(opened, L"GuidCreated"));
    } catch (const registry::exceptions::registry_error&) {
      persistent_guid_created = 0;
    }
  } else {
    persistent_guid = guid;
    persistent_guid_created = guid_created;
  }
  std::uint64_t timestamp = 0;
  if (registry::try_get_qword(opened, L"AvUninstallTimestamp", timestamp)) uninstall_timestamp = timestamp;
}

// Call before Load, which reads from the path set here. The file itself isn't touched.
void SetupIni::SetFolder(const std::wstring& setup_folder) {
  folder = setup_folder;
  ini_path = files::combine_path(setup_folder, L"setup.ini");
}

// Returns false before changing a field if the file can't be loaded. Otherwise the newer "parts"
// sections are read first, the older layouts fill what is still missing, and the version numbers
// are completed at the end. Parts already in the record are updated, not removed.
bool SetupIni::Load() {
  ini::ini_file document;
  if (!document.load(ini_path)) return false;

  const ini::section& common = document.get_section(L"Common");
  const ini::section& installer = document.get_section(L"NewInstaller");
  // Without a GUID in the file, the identifier made by the constructor stays.
  if (common.values.count(L"GUID") != 0) guid = value_text(common, L"GUID", L"");
  guid_created = common.get_int64(L"GuidCreated");
  edition = common.get_int(L"Edition", -1);
  real_edition = common.get_int(L"RealEdition", -1);
  new_edition = common.get_int(L"NewEdition", -1);
  subedition = value_text(common, L"SubEdition", L"");
  new_subedition = value_text(common, L"NewSubEdition", L"");
  product_id = value_text(common, L"ProductId", L"");
  build_id = value_text(common, L"BuildId", L"");
  cookie = value_text(common, L"Cookie", L"");
  debug = common.get_int(L"Debug", 0) != 0;
  new_installer.directory = value_text(installer, L"Directory", L"");
  // An empty "Directory" is treated like a missing one: the older "NewDirectoryName" is tried
  // next, then "New".
  if (new_installer.directory.empty()) new_installer.directory = value_text(common, L"NewDirectoryName", L"New");
  new_installer.launcher = value_text(installer, L"Launcher", L"instkit.exe");
  new_installer.params = value_text(installer, L"Params", L"");
  psh = value_text(common, L"Psh", L"");
  ga_cid = value_text(common, L"GaCid", L"");

  // Cleared because the loop appends; a second load would otherwise double the list. A piece that
  // is no number is stored as 0.
  previous_editions.clear();
  for (const std::wstring& piece : split(value_text(common, L"PreviousEditions", L""), L",", false))
    previous_editions.push_back(detail::to_int32(piece));

  if (const ini::section* delayed = document.find_section(L"DelayedInstallation", L"."))
    read_delayed_installation(*delayed, delayed_installation);

  for (const std::wstring& name : document.get_section(L"parts").get_section_names()) {
    // Creates the part even if its subsections are missing. Its name is then empty and its version
    // 0, which is the state that lets the product lists below fill it in.
    PartInfo& part = parts[name];
    const std::wstring base = L"parts." + name + L".";
    read_part_version(section_or_empty(document.find_section(base + L"current", L".")), part.current);
    read_part_version(section_or_empty(document.find_section(base + L"latest", L".")), part.latest);
    read_groups(section_or_empty(document.find_section(base + L"groups", L".")), part.groups);
  }

  read_product_part_list(document, L"product.parts.current", parts, &PartInfo::current);
  read_product_part_list(document, L"product.parts.latest", parts, &PartInfo::latest);

  // Indexing makes sure that a "program" part exists after a load, even if the file has none. The
  // reference stays valid while other parts are added, since map insertion doesn't move elements.
  PartInfo& program = parts[L"program"];
  // The older "product.groups" section counts only when the part has no groups of its own. Its
  // values are reduced to 0 or 1, so 5 is stored as 1.
  if (program.groups.empty()) {
    const ini::section& groups = section_or_empty(document.find_section(L"product.groups", L"."));
    for (const std::wstring& group : groups.get_value_names())
      program.groups[group] = groups.get_int(group, 0) != 0 ? 1 : 0;
  }

  PartInfo& scanner = parts[L"zav"];
  // The older scanner sections are used only if the part has no groups. They then replace its
  // versions and times, while its names stay.
  if (scanner.groups.empty() && document.find_section(L"products.zav.scanner", L".")) {
    const ini::section& current = section_or_empty(document.find_section(L"products.zav.scanner.current", L"."));
    const ini::section& latest = section_or_empty(document.find_section(L"products.zav.scanner.latest", L"."));
    scanner.current.version = static_cast<std::uint32_t>(current.get_int(L"version", 0));
    scanner.current.time = current.get_int64(L"time");
    scanner.latest.version = static_cast<std::uint32_t>(latest.get_int(L"version", 0));
    scanner.latest.time = latest.get_int64(L"time");
    read_groups(section_or_empty(document.find_section(L"products.zav.scanner.groups", L".")), scanner.groups);
  }

  // Runs after each source of part versions, and after the edition, has been read. Only these two
  // parts carry build numbers that need completing; the names must match exactly, case included.
  for (auto& [name, part] : parts) {
    if (name != L"program" && name != L"setup") continue;
    part.current.version = detail::complete_build_number(part.current.version, edition);
    part.latest.version = detail::complete_build_number(part.latest.version, edition);
  }
  return true;
}

// The first part that lists the group decides, in key order, and later parts aren't asked. If
// "program" has it at 0 and "zav" at 1, the answer is false, because "program" sorts first. A
// group that no part lists isn't selected.
bool SetupIni::IsGroupSelected(const std::wstring& group) const {
  for (const auto& [name, part] : parts) {
    const auto found = part.groups.find(group);
    if (found != part.groups.end()) return found->second > 0;
  }
  return false;
}

}  // namespace kvn::instkit
