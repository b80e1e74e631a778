// Locations of the product's files.
#pragma once

#include <string>

class CFilePaths {
 public:
  // The full path of the product's shared log file, in the product's log folder under the
  // common application data folder (created when missing); empty when the folder can't be made.
  static std::wstring GetLocationLogFile();
};
