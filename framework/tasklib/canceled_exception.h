// `kvn::tasklib::canceled_exception`: thrown into code that observes its task's
// cancellation. It is not a std::exception, so handlers of std::exception let it
// pass.
#pragma once

#include "framework/core/exceptions.h"

namespace kvn::tasklib {

class canceled_exception : public kvn::exceptions::special_handling_exception_base {};

}  // namespace kvn::tasklib
