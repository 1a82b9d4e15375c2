// One row as the command table reads it, for the checks that a bad row does
// not compile: the file that includes this defines QV_TEST_ROW and
// QV_TEST_AREA (the table's own headers define and undefine QV_AREA).
#pragma once

#include "dispatch/command_rows_internal.h"

#define QV_AREA QV_TEST_AREA

namespace quorval {
inline constexpr CommandSpec kTestRow[] = { QV_TEST_ROW };
} // namespace quorval
