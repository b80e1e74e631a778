/*
 * Binds one-shot scheduling parameters to the unbiased clock and returns them behind the common
 * interface.
 */
#include "framework/tasklib/task_scheduling_params.h"

namespace kvn::tasklib {

std::shared_ptr<task_scheduling_params_base_ifc> make_single_run_sch_params(std::int64_t time_point) {
  return std::make_shared<basic_single_run_sch_params<unbiased_clock>>(time_point);
}

}  // namespace kvn::tasklib
