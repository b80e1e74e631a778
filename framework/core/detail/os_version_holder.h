// The process-wide holder of the operating-system version record. Defined with
// the framework's globals (framework/core/static_init.cpp), which registers its
// release at exit in its fixed place.
#pragma once

#include "framework/core/environment.h"
#include "framework/core/once_singleton.h"

namespace kvn::environment::impl {

extern kvn::lifetime::once_singleton<os_version> os_version_holder;

}  // namespace kvn::environment::impl
