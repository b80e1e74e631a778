// Where a child CreateProcessW started suspended waits for ResumeThread: in this
// program's own image run again (execve of /proc/self/exe, marked by its first
// argument) under the child's process id, so that while it waits it holds no memory,
// view or descriptor of the program's but its streams, its image, the gate's pipe and
// the machine folder. ResumeThread's byte on the gate lets it exec the image.
#pragma once

#include <cstddef>

namespace kvn::platform::detail {

// The gate's arguments: the marker, then the descriptors ("GATE IMAGE S": the gate's
// read end, the image, and 1 for a "#!" script, each number in `gate_digits` decimal
// digits), then the image's own arguments.
inline constexpr char suspended_gate_marker[] = "kvn-suspended-child";
inline constexpr char suspended_gate_program[] = "/proc/self/exe";
inline constexpr std::size_t gate_digits = 10;
inline constexpr char gate_descriptors_template[] = "0000000000 0000000000 0";
static_assert(sizeof gate_descriptors_template == 2 * gate_digits + 4);

// Runs the gate when this process was started as one: waits for the gate's byte, then
// runs the image with the arguments and environment given (never returns then). The
// gate's pipe closed without a byte ends the process with 1; an image that can't run,
// with 127. Called first in the layer's start-up, before any static object exists.
void run_suspended_gate_if_asked(int argc, char** argv, char** envp);

}  // namespace kvn::platform::detail
