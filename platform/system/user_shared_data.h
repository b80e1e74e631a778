// The shared user-data page: a read-only page at 0x7FFE0000 in every process of the
// machine, mapped at start-up and filled from the machine's facts (version fields,
// native processor architecture, processor count).
// Differences from Windows: only the fields below are filled, and the page does
// not change while the process runs (no time fields). When the address is already
// taken in a process, the page is not mapped there: user_shared_data() then gives a
// process-local copy, and a direct read of the fixed address faults.
#pragma once

#include <cstddef>

#include "platform/base/win_types.h"

namespace kvn::platform {

constexpr std::uintptr_t user_shared_data_address = 0x7FFE0000;

// Field offsets inside the page.
namespace user_shared_data_offset {
constexpr std::size_t nt_build_number = 0x260;          // ULONG
constexpr std::size_t nt_product_type = 0x264;          // ULONG
constexpr std::size_t product_type_is_valid = 0x268;    // BOOLEAN
constexpr std::size_t native_processor_architecture = 0x26A;  // USHORT
constexpr std::size_t nt_major_version = 0x26C;         // ULONG
constexpr std::size_t nt_minor_version = 0x270;         // ULONG
constexpr std::size_t active_processor_count = 0x3C0;   // ULONG
}  // namespace user_shared_data_offset

// Maps and fills the page (once; done at start-up). False when the address was taken.
bool map_user_shared_data();
// The page: at its fixed address when mapped, else the process-local copy.
const BYTE* user_shared_data();

}  // namespace kvn::platform
