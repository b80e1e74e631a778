// The check that a task procedure did not leave its thread impersonating another
// user: such a thread is reverted to the process's own token, and a change of
// user is reported once per process with a dump request.
#pragma once

#include <string>

namespace kvn::tasklib::detail {

// True when the calling thread has an impersonation token.
bool is_thread_impersonating();

// Reverts an impersonating thread to the process token; when the thread's user
// differs from the process's, requests (once per process) a dump "Still
// Impersonated-<task name cleaned of struct, class and ::>". Throws
// kvn::exceptions::error "GetTokenInformation TokenUser failed" when a token's
// user can't be read.
void check_not_impersonated(const std::string& name);

// The name as it appears in the report: every "struct" and "class" removed and
// every "::" replaced by ".".
std::string clean_task_name(std::string name);

}  // namespace kvn::tasklib::detail
