// The record of a file opened by the root library: the handle with its kind,
// whether it is borrowed (never closed) and how it was opened.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

namespace kvn::root {

inline constexpr std::uint8_t handle_kind_file = 2;
inline constexpr std::uint8_t handle_opened_through_proxy = 0x1;
inline constexpr std::uint8_t handle_created = 0x4;

struct handle_record {
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
  std::uint8_t kind = handle_kind_file;
  std::uint8_t reserved = 0;
  std::uint8_t borrowed = 0;  // never closed by the library
  std::uint8_t flags = 0;
};

}  // namespace kvn::root
