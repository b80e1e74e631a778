// The dump service mode of Dumpwright ("Dumpwright.exe --service [--endpoint NAME]"):
// serves the interface {15da0ced-3e2d-4f59-8eac-c7a3dd59c296} 3.0 over local RPC on
// the endpoint "[<brand>Dumpwright64]" (the product's lower-case brand, or NAME).
// Procedure 0 registers the calling process (its id from the connection, never from
// the arguments) with its dump folder and full-dump decision and watches it as a
// debugger (dump_watcher.h): 0, 183 when it is already registered, else an error
// code. Procedure 1 changes the folder and the decision of the calling process: 0,
// or ERROR_NOT_FOUND when it is not registered. Both take ([in, unique, string] wide
// folder, small first chance, small 1, small 1, small full dump); the first-chance
// flag and the two 1s are not used. A missing or empty folder gives
// ERROR_INVALID_PARAMETER, a folder that does not exist ERROR_PATH_NOT_FOUND and one
// the caller (its uid, gid and groups from the connection) may not write
// ERROR_ACCESS_DENIED; a refused update keeps the earlier folder. A registration
// whose process no longer runs with the identity its connection was made with (it ran
// a set-user-id program since, say, while another process sends over the connection
// it inherited) gives ERROR_ACCESS_DENIED and the process is let go at once. Dumps are written
// as the caller, readable by its uid alone (dump_watcher.h). The service prints "Dumpwright service: serving <name>"
// once it serves and ends on SIGTERM, SIGINT or SIGHUP, letting every process go.
// Exit codes: 0 ended, 2 bad arguments, 3 the endpoint or the interface could not
// be registered (another server holds the name: "Dumpwright service: the endpoint
// <name> is held by <user> (uid N)", its account from its connection or, where none
// listens, from the endpoint's lock file; "can't be used (1740)" where neither tells).
#pragma once

#include <string>
#include <vector>

namespace kvn::dumpwright {

// The service's default endpoint name for a brand ("Korvane" -> "[korvaneDumpwright64]").
std::wstring service_endpoint(const std::wstring& brand);

// Runs the service with the arguments after "--service".
int run_service(const std::vector<std::wstring>& arguments);

}  // namespace kvn::dumpwright
