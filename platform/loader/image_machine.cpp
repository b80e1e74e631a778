#include "platform/loader/image_machine.h"

namespace kvn::platform {

WORD native_image_machine(const BYTE* header, std::size_t size) noexcept {
  // e_ident (16 bytes), e_type (2), e_machine (2, in the file's byte order).
  if (size < 20 || header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return 0;
  const bool little_endian = header[5] == 1;
  const WORD machine = little_endian ? static_cast<WORD>(header[18] | (header[19] << 8))
                                     : static_cast<WORD>((header[18] << 8) | header[19]);
  switch (machine) {
    case 62: return IMAGE_FILE_MACHINE_AMD64;  // EM_X86_64
    case 3: return IMAGE_FILE_MACHINE_I386;    // EM_386
    case 183: return IMAGE_FILE_MACHINE_ARM64;  // EM_AARCH64
    case 40: return IMAGE_FILE_MACHINE_ARMNT;  // EM_ARM
    default: return 0;
  }
}

}  // namespace kvn::platform
