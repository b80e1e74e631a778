// The reporter's command line and the settings store paths it sets.
#pragma once

namespace kvn::kestrox {

// Parses the options into the globals; false ends the run with exit code 8 (a bad
// option or value, no valid package type in "send", or "help", which prints the usage).
bool ParseCommandLine(int argc, const wchar_t* const* argv);

// Sets the settings configuration's store paths from "settingspath" and
// "configpath", else from the product's defaults.
void ConfigureStorePaths();

}  // namespace kvn::kestrox
