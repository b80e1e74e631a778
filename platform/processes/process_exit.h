// The C runtime's exit-time registration, _onexit: the function runs when the
// program exits normally (exit or a return from main), in reverse order of
// registration together with atexit's functions. Differences from Windows: at
// most 32 functions can be registered (then the call returns null).
#pragma once

using _onexit_t = int (*)();

// Returns `function` when it is registered, null when it can't be.
_onexit_t _onexit(_onexit_t function);
