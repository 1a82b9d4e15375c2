// Whether the tests can use the PDF engine: PDFIUM_DYNAMIC_LIB_PATH names
// the library (CTest sets it; a hand run may not), so tests that need the
// engine skip cleanly without it.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace quorval::test {

inline bool pdf_engine_available()
{
    char const* value = std::getenv("PDFIUM_DYNAMIC_LIB_PATH");
    return value != nullptr && std::filesystem::is_regular_file(value);
}

} // namespace quorval::test
