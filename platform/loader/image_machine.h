// The image machine of the platform's own executable format. The project's
// binaries are ELF files, where Windows code expects a PE header: this answers
// with the PE machine value (IMAGE_FILE_MACHINE_*) that the header of an
// equivalent Windows image would hold.
#pragma once

#include <cstddef>

#include "platform/base/win_types.h"

constexpr WORD IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr WORD IMAGE_FILE_MACHINE_IA64 = 0x0200;
constexpr WORD IMAGE_FILE_MACHINE_ARMNT = 0x01C4;
constexpr WORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr WORD IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

namespace kvn::platform {

// For the first bytes of a file: 0 when they are not an ELF header (or too
// short); otherwise the PE machine of its ELF machine (x86-64, i386, AArch64,
// ARM; 0 for any other machine).
WORD native_image_machine(const BYTE* header, std::size_t size) noexcept;

}  // namespace kvn::platform
