// The shared folder beside the checkout: genuine answers of outside services
// and format samples written by others (fixtures/, listed with their origins in
// fixtures/INDEX.md), the CSL test suite and the CSL styles. The build names
// it (the CMake cache path QV_SHARED_DIR); every test reaches it through here.
//
// A machine that runs CI has the folder, so there a test that needs a missing
// entry fails; elsewhere it skips. Either way the message names the folder, so
// a wrong QV_SHARED_DIR is seen at once.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#ifndef QV_SHARED_DIR
#error "QV_SHARED_DIR names the shared folder; the test targets define it"
#endif

namespace quorval::test {

/// The shared folder the build was pointed at.
inline std::filesystem::path shared_folder()
{
    return std::filesystem::path(QV_SHARED_DIR);
}

/// An entry of the shared folder, `relative` as the folder lays it out
/// ("fixtures/crossref", "csl-test-suite/processor-tests/humans").
inline std::filesystem::path shared_fixture(std::string_view relative)
{
    return shared_folder() / relative;
}

/// Whether a missing shared entry fails the test instead of skipping it: when
/// the environment variable CI is set (to anything but "", "0" or "false").
inline bool shared_fixtures_required()
{
    char const* ci = std::getenv("CI");
    if (ci == nullptr)
        return false;
    std::string_view const value(ci);
    return !value.empty() && value != "0" && value != "false";
}

/// Why `path` (inside the shared folder) cannot be used, or nullopt when it
/// exists. The sentence names the folder and what of it is missing.
inline std::optional<std::string> missing_shared_fixture(std::filesystem::path const& path)
{
    std::error_code error;
    if (std::filesystem::exists(path, error))
        return std::nullopt;
    auto const folder = shared_folder();
    auto const relative = path.lexically_relative(folder);
    auto const shown = relative.empty() || relative.native().starts_with("..") ? path : relative;
    if (!std::filesystem::is_directory(folder, error))
        return "The shared folder " + folder.string() + ", which holds " + shown.string()
            + ", is absent (configure with -DQV_SHARED_DIR=<folder>).";
    return "The shared folder " + folder.string() + " has no " + shown.string() + ".";
}

} // namespace quorval::test

/// Fails (under CI) or skips the current test when `path`, an entry of the
/// shared folder, is missing. Like GTEST_SKIP, it returns from a void function.
/// It needs gtest, which this header leaves out so that the CSL fixture runner
/// can use the rest.
#define QV_NEED_SHARED_FIXTURE(path)                                               \
    do {                                                                           \
        if (auto const qv_missing = ::quorval::test::missing_shared_fixture(path)) { \
            if (::quorval::test::shared_fixtures_required()) {                     \
                GTEST_FAIL() << *qv_missing;                                       \
            } else {                                                               \
                GTEST_SKIP() << *qv_missing;                                       \
            }                                                                      \
        }                                                                          \
    } while (false)
