// The version resource of a loaded module. Each of the project's binaries that
// carries one (cmake: kvn_version_resource) holds a small PE-form image in an
// allocated ELF note: note name "KVN", type resource_note_type, and as its
// descriptor the image itself (DOS header, PE headers, one section with the
// resource directory whose RT_VERSION entry is a VS_VERSIONINFO block, keys and
// values UTF-16LE). The note is mapped with the object, so the image lies in
// memory as a PE image does: every RVA in it is an offset from its DOS header.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

namespace kvn::platform {

// The ELF note that carries a binary's resource image.
inline constexpr char resource_note_name[] = "KVN";
inline constexpr std::uint32_t resource_note_type = 1;
inline constexpr const char* resource_note_section = ".note.kvn.rsrc";

// The address of the resource image (its DOS header) embedded in a loaded module:
// the main program for null or its handle, or a loaded shared object by its handle.
// Null with ERROR_RESOURCE_DATA_NOT_FOUND when the module carries none (a pseudo
// system module carries none), ERROR_MOD_NOT_FOUND when no loaded object has that
// base. The image stays valid while the module is loaded.
const BYTE* module_resource_image(HMODULE module);

}  // namespace kvn::platform
