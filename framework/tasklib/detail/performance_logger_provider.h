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

// Whether a logger is installed in the storage module now: one atomic load, no
// module acquisition, no lock. Runs measure themselves only when it is true.
bool performance_logger_installed() noexcept;

}  // namespace kvn::tasklib::detail
