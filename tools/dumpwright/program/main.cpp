// Dumpwright: writes the minidump of another process, as the crash guard asks.
#include "tools/dumpwright/dumpwright.h"

int main(int argc, char** argv) { return kvn::dumpwright::run(argc, argv); }
