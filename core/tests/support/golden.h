// Golden files: a large output is compared with a file kept under testdata/.
// With QV_REBASELINE set the test writes the file first, so a deliberate
// change is one run and a diff to review like code.
#pragma once

#include "support/text_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorval::test {

/// `area/name` under the test data folder.
inline std::filesystem::path golden_path(std::string_view area, std::string_view name)
{
    return std::filesystem::path(QV_TESTDATA_DIR) / area / name;
}

inline void expect_matches_golden(std::string_view text, std::filesystem::path const& golden)
{
    if (std::getenv("QV_REBASELINE") != nullptr)
        write_text(golden, text);
    EXPECT_EQ(text, read_text(golden)) << "differs from " << golden.filename() << "; QV_REBASELINE=1 rewrites it";
}

} // namespace quorval::test
