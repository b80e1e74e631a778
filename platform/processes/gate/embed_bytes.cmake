# Writes the bytes of INPUT as a C++ array (detail/suspended_gate.h) to OUTPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
"// Made by the build from platform/processes/gate/suspended_gate_program.cpp.
#include \"platform/processes/detail/suspended_gate.h\"

namespace kvn::platform::detail {

extern const unsigned char suspended_gate_program_bytes[] = {
    ${bytes}
};
extern const std::size_t suspended_gate_program_size = ${size};

}  // namespace kvn::platform::detail
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
