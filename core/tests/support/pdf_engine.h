// Whether the tests can use the PDF engine: PDFIUM_DYNAMIC_LIB_PATH names
// the library (CTest sets it; a hand run may not), so tests that need the
// engine skip cleanly without it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace quorval::test {

inline bool pdf_engine_available()
{
    char const* value = std::getenv("PDFIUM_DYNAMIC_LIB_PATH");
    return value != nullptr && std::filesystem::is_regular_file(value);
}

} // namespace quorval::test

/// Skips the running test when the PDF engine is not there.
#define QV_SKIP_WITHOUT_PDF_ENGINE()                                                                   \
    if (!::quorval::test::pdf_engine_available())                                                      \
    GTEST_SKIP() << "PDFIUM_DYNAMIC_LIB_PATH names no library: run scripts/install-deps and build"
