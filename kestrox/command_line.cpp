/*
 * Turns the command line into fields of Globals and settles where the settings stores are found.
 * ParseCommandLine declares the options, lets Boost.Program_options parse argv, and then copies
 * the options that are present into Globals one after another. ConfigureStorePaths reads
 * settingsPath back from Globals, so it has to run after ParseCommandLine for --settingspath to
 * count. Both change the store paths the same way: load them into a SettingsConfig under its
 * guard, replace single members, then publish the result.
 */
#include "kestrox/command_line.h"

#include <boost/program_options.hpp>

#include <cmath>
#include <iostream>
#include <optional>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/instkit/product_paths.h"
#include "framework/log/log.h"
#include "framework/settings_accessor/settings_config.h"
#include "kestrox/globals.h"

namespace po = boost::program_options;

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "7B2E94A0", line); }

std::string utf8(const std::wstring& text) { return kvn::to_narrow(text); }

void log_setting(const char* name, const std::string& value) {
  kvn::log::WriteFormatted(4, where(__LINE__), " - setting [{}] to {}", name, value);
}

// Removes one separator at most: "C:\dumps\" becomes "C:\dumps", and a value ending in two
// separators keeps one.
std::wstring without_trailing_separator(std::wstring value) {
  if (!value.empty() && (value.back() == L'\\' || value.back() == L'/')) value.pop_back();
  return value;
}

// The numbers are what Globals::packageTypes holds, so the default of 0 in ParseCommandLine means
// dumps.
const std::pair<const wchar_t*, std::int32_t> package_words[] = {
    {L"dumps", 0}, {L"logs", 1}, {L"report", 2}, {L"support", 3}, {L"perftrace", 4}, {L"submits", 5}};

// Splits "send" at '|' (an empty piece between separators is a token, a trailing '|'
// adds none); stops at the first word that is not a package type.
void read_package_types(const std::wstring& value, std::vector<std::int32_t>& types) {
  std::size_t start = 0;
  // Types found before a bad word stay in the list: "dumps|logs|x|report" adds 0 and 1 and stops
  // at x. An empty piece matches no word either, so "dumps||logs" adds only 0. Words are compared
  // case-sensitively, and a repeated word is added again.
  while (start < value.size()) {
    std::size_t end = value.find(L'|', start);
    if (end == std::wstring::npos) end = value.size();
    const std::wstring token = value.substr(start, end - start);
    std::optional<std::int32_t> type;
    for (const auto& [word, number] : package_words)
      if (token == word) type = number;
    if (!type) {
      kvn::log::WriteFormatted(7, where(__LINE__), "Invalid parameter specified with --send");
      return;
    }
    types.push_back(*type);
    kvn::log::WriteFormatted(4, where(__LINE__), " - valid package type found in [send]: {}", *type);
    // After the last token, end is value.size(), so start lands one past it and the loop ends.
    start = end + 1;
  }
}

}  // namespace

// Returns false after --help, when --send leaves no package type, and when a std::exception is
// caught. Fields are written as their options are reached and are not rolled back on a later
// failure, so Globals may be partly filled when the result is false.
bool ParseCommandLine(int argc, const wchar_t* const* argv) {
  auto& globals = Globals::Instance();
  try {
    // The usage text is laid out 80 columns wide, with at least 40 of them kept for the
    // descriptions.
    po::options_description options("Command-line usage", 80, 40);
    options.add_options()
        ("send", po::wvalue<std::wstring>(),
         // The layout cuts a word too long for the rest of its line: the list of types
         // begins a line of its own.
         "type of data to send:\ndumps|logs|report|support|perftrace|submits. Multiple can be specified using | as "
         "separator. If left unspecified, 'dumps' is used.")
        ("ignorewer", "do not send dumps captured by Windows Error Reporting")
        ("product", po::value<std::int32_t>(), "product identifier")
        ("path", po::wvalue<std::vector<std::wstring>>()->multitoken(), "path to data to send")
        ("logpath", po::wvalue<std::wstring>(),
         "path where to save logs and submit status files. If not specified, uses --path as default.")
        ("programpath", po::wvalue<std::wstring>(), "path to directory containing binary files of reported application")
        ("configpath", po::wvalue<std::wstring>(),
         "path to directory with config file specifying report channels and product")
        ("settingspath", po::wvalue<std::wstring>(),
         "path where product settings are stored. These can influence whether submitting is enabled.")
        ("filter", po::wvalue<std::wstring>(),
         "send only files matching this wildcard filter (e.g.: \"unp*.mdmp;*.dmp\"). Usable for --send "
         "dumps|logs|report")
        ("hash", "include hashes of program files")
        ("no-recurse", "do not include subdirectories")
        ("contentfilter", po::value<std::string>(),
         "send only files containing this text (basic full-text search, no wildcards). Non-matches will be ignored "
         "also in future runs. Usable for --send dumps|logs|report.")
        ("keep", "do not delete any reported files")
        ("version", po::value<std::string>(), "override to reported version")
        ("guid", po::wvalue<std::wstring>(),
         "unique identifier of this user. If you don't specify this, it is retrieved from kvn::instkit.")
        ("fraction", po::value<double>(),
         "client-side divisor of reporting fraction. E.g. --fraction 10 means upload every 10th dump. Server-side "
         "fraction is applied regardless.")
        ("silent", "does not log progress into console")
        ("force", "force submit by overriding local fractions and ignoring already-sent flags")
        ("help", "this, obviously");

    // The command line takes no positional arguments: with this empty description the
    // parser refuses a bare word instead of dropping it.
    po::positional_options_description none;
    po::variables_map vm;
    // The parser skips argv[0]. An unknown option or a value that does not convert, such as
    // "--product abc", throws here, before any field of Globals has been written, and ends in the
    // handler at the bottom.
    po::store(po::wcommand_line_parser(argc, argv).options(options).positional(none).run(), vm);
    po::notify(vm);

    // Help is looked at only after parsing succeeded, so --help next to an unknown option reports
    // the parse error instead of the usage.
    if (vm.count("help")) {
      std::cout << options << "\n";
      std::cout.flush();
      return false;
    }

    // Without --send the list is replaced by dumps alone; with it, the types are appended to the
    // list. An invalid word is fatal only if the list is still empty afterwards: "logs|x" goes on
    // with logs.
    if (!vm.count("send")) {
      globals.packageTypes = {0};
    } else {
      read_package_types(vm["send"].as<std::wstring>(), globals.packageTypes);
      if (globals.packageTypes.empty()) {
        kvn::log::WriteFormatted(7, where(__LINE__), "--send does not contain a valid package type");
        return false;
      }
    }

    if (vm.count("product")) {
      globals.product = vm["product"].as<std::int32_t>();
      log_setting("product", std::to_string(globals.product));
    }
    // Each name must match an option declared above with a std::wstring value. A misspelled name
    // would make vm.count answer 0, and the option would be skipped without any message.
    const std::pair<const char*, std::wstring*> wide_options[] = {
        {"logpath", &globals.logPath}, {"programpath", &globals.programPath}, {"settingspath", &globals.settingsPath},
        {"filter", &globals.filter}};
    for (const auto& [name, field] : wide_options) {
      if (!vm.count(name)) continue;
      *field = vm[name].as<std::wstring>();
      log_setting(name, utf8(*field));
    }
    if (vm.count("contentfilter")) {
      globals.contentFilter = vm["contentfilter"].as<std::string>();
      log_setting("contentfilter", globals.contentFilter);
    }
    if (vm.count("version")) {
      globals.version = vm["version"].as<std::string>();
      log_setting("version", globals.version);
    }
    if (vm.count("guid")) {
      globals.guid = vm["guid"].as<std::wstring>();
      log_setting("guid", utf8(globals.guid));
    }
    const std::pair<const char*, bool*> switches[] = {{"hash", &globals.hash},
                                                      {"no-recurse", &globals.noRecurse},
                                                      {"force", &globals.force},
                                                      {"silent", &globals.silent},
                                                      {"keep", &globals.keep},
                                                      {"ignorewer", nullptr}};
    // A switch can only turn its field on; when it is absent, the field keeps the value it had.
    for (const auto& [name, field] : switches) {
      if (!vm.count(name)) continue;
      kvn::log::WriteFormatted(4, where(__LINE__), " - setting [{}]", name);
      if (field != nullptr) *field = true;
    }

    // The option is multitoken, so "--path a b" gives two entries. They are appended to whatever
    // globals.paths already holds.
    if (vm.count("path")) {
      for (const auto& value : vm["path"].as<std::vector<std::wstring>>()) {
        globals.paths.push_back(without_trailing_separator(value));
        log_setting("path", utf8(globals.paths.back()));
      }
    }

    if (vm.count("configpath")) {
      globals.configPath = vm["configpath"].as<std::wstring>();
      log_setting("configpath", utf8(without_trailing_separator(globals.configPath)));
      kvn::settings::SettingsConfig config;
      {
        // The fresh config is filled first, so that publishing it replaces StorePathDef while the
        // other paths keep their loaded values. The guard covers only the load and is released
        // before publishing.
        kvn::settings::SettingsConfig::Guard guard;
        config.LoadStorePaths();
      }
      config.StorePathDef = globals.configPath;
      config.PublishStorePaths();
    }

    if (vm.count("fraction")) {
      const double v = vm["fraction"].as<double>();
      std::int32_t fraction = 0;
      // Zero, negative and NaN values fail this test and leave the fraction at 0.
      if (v > 0) {
        // A value below 1 is read as the fraction itself and inverted: 0.25 becomes 4, just as 4
        // stays 4. The rest is cut off, so 2.7 becomes 2 and 0.3 becomes 3.
        const double divisor = std::trunc(v >= 1 ? v : 1 / v);
        // The limit is checked before the cast, because converting a double outside the range of
        // int32 is undefined. It also catches the infinity that 1 / v gives for an extremely small
        // v.
        fraction = divisor >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(divisor);
      }
      globals.fraction = fraction;
      log_setting("fraction", std::to_string(fraction));
    }
    return true;
  } catch (const std::exception& e) {
    // Boost's parsing errors derive from std::exception, so a mistyped command line is logged and
    // refused here instead of escaping to the caller.
    kvn::log::WriteFormatted(7, where(__LINE__), "Error: Argument parsing failed with {}", e.what());
    return false;
  }
}

// The two paths follow different rules. StorePathIni is replaced by --settingspath or else by the
// product default, even when a value was loaded; StorePathDef is replaced only when the loaded one
// is empty.
void ConfigureStorePaths() {
  auto& globals = Globals::Instance();
  kvn::settings::SettingsConfig config;
  {
    kvn::settings::SettingsConfig::Guard guard;
    config.LoadStorePaths();
  }
  if (!globals.settingsPath.empty()) {
    config.StorePathIni = globals.settingsPath;
  } else {
    // When the lookup throws, the static stays uninitialised and the next call tries again.
    // StorePathIni then keeps its loaded value, and the function carries on after a warning.
    try {
      // Both paths are kept never destroyed: a call on any thread, while the process
      // ends too, reads them.
      static const std::wstring& product_default =
          *new std::wstring(kvn::product_info::get_default_settings_store_path());
      config.StorePathIni = product_default;
    } catch (const kvn::exceptions::error&) {
      kvn::log::WriteFormatted(5, where(__LINE__),
                               "Could not determine properties location from product - you need to set it manually.");
    }
  }
  if (config.StorePathDef.empty()) {
    try {
      // For a program directory "C:\App" this gives "C:\App\setup". The lookup runs once; later
      // calls reuse the stored string.
      static const std::wstring& program_setup =
          *new std::wstring(kvn::product_info::get_current_product_program_dir() + L"\\setup");
      config.StorePathDef = program_setup;
    } catch (const kvn::exceptions::error&) {
      kvn::log::WriteFormatted(5, where(__LINE__),
                               "Could not determine def file location from product - you need to set it manually.");
    }
  }
  // Publishing happens even when a lookup failed, with the loaded value left in that member.
  config.PublishStorePaths();
}

}  // namespace kvn::kestrox
