// `kvn::settings_accessor::StoredValue`: what a store keeps per key and what a
// read returns: a settings value and one attribute byte that every store, map
// and change record copies unchanged and never interprets (values read from
// files and registry keys carry 0; built-in defaults carry 1).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/settings_accessor/value.h"

namespace kvn::settings_accessor {

struct StoredValue {
  StoredValue() = default;
  StoredValue(kvn::settings_lite::Value v, std::uint8_t a = 0) : value(std::move(v)), attribute(a) {}
  // Takes the list over; attribute 0.
  StoredValue(std::vector<std::wstring>&& list) : value(std::move(list)) {}

  kvn::settings_lite::Value value;
  std::uint8_t attribute = 0;
};

}  // namespace kvn::settings_accessor
