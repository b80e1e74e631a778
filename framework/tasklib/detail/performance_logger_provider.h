// The performance logger that runs report to: the one installed in the
// performance logger storage module, or empty.
#pragma once

#include <memory>

namespace kvn::tasklib {
class performance_logger_ifc;
}

namespace kvn::tasklib::detail {

// Throws what acquiring the storage module throws, and kvn::WrongIfcVersion the
// first time a logger of another interface version than 4 is found.
std::shared_ptr<performance_logger_ifc> current_performance_logger();

}  // namespace kvn::tasklib::detail
