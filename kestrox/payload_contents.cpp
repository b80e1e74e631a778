#include "kestrox/payload_contents.h"

#include <exception>

#include "framework/system/files.h"

namespace kvn::kestrox {

std::int64_t PayloadFile::GetSize() const {
  try {
    return static_cast<std::int64_t>(kvn::files::get_file_size(path_));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace kvn::kestrox
