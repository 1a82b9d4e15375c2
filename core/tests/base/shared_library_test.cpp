#include "base/shared_library.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <filesystem>
#include <string>

namespace quorval {
namespace {

TEST(SharedLibrary, BindsAFunctionThatCallsIntoTheLibrary)
{
    // libc is loaded already; opening it again gives the same code.
    auto library = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(library.has_value()) << library.error();
    decltype(&std::strlen) length = nullptr;
    auto bound = library->bind(length, "strlen");
    ASSERT_TRUE(bound.has_value()) << bound.error();
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("quorval"), 7u);
}

TEST(SharedLibrary, FailuresCarryTheLoadersReasonWithTheMissingName)
{
    auto const absent = SharedLibrary::open("libquorval-absent.so.1");
    ASSERT_FALSE(absent.has_value());
    EXPECT_NE(absent.error().find("libquorval-absent.so.1"), std::string::npos) << absent.error();

    auto library = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(library.has_value()) << library.error();
    void (*slot)() = nullptr;
    auto const missing = library->bind(slot, "quorval_no_such_function");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("quorval_no_such_function"), std::string::npos) << missing.error();
    // A failed bind leaves the slot as it was, so a caller never calls a
    // half-bound table.
    EXPECT_EQ(slot, nullptr);
}

struct VersionApi {
    decltype(&::gnu_get_libc_version) version = nullptr;
    void (*missing)() = nullptr;
};

bool g_bind_a_missing_function = false;

Result<void> bind_version(SharedLibrary const& library, VersionApi& api)
{
    QV_TRY(library.bind(api.version, "gnu_get_libc_version"));
    if (g_bind_a_missing_function)
        QV_TRY(library.bind(api.missing, "quorval_no_such_function"));
    return {};
}

// A library that is missing, or lacks one of the functions, fails each load
// until it is there; once bound, every later load gives the same table, even
// with the file gone.
TEST(LibraryFunctions, AFailureIsNotKeptAndASuccessIsKept)
{
    Dl_info found {};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &found), 0);
    test::TempFolder folder("library-functions");
    std::string const path = (folder / "libstand-in.so").string();
    LibraryFunctions<VersionApi> functions { path.c_str(), bind_version };

    auto const absent = functions.load();
    ASSERT_FALSE(absent.has_value());
    EXPECT_NE(absent.error().find(path), std::string::npos) << absent.error();

    std::filesystem::create_symlink(found.dli_fname, path);
    g_bind_a_missing_function = true;
    auto const lacking = functions.load();
    g_bind_a_missing_function = false;
    ASSERT_FALSE(lacking.has_value());
    EXPECT_NE(lacking.error().find("quorval_no_such_function"), std::string::npos) << lacking.error();

    auto const bound = functions.load();
    ASSERT_TRUE(bound.has_value()) << bound.error();
    EXPECT_STREQ((*bound)->version(), ::gnu_get_libc_version());
    EXPECT_EQ((*functions).missing, nullptr);

    std::filesystem::remove(path);
    auto const again = functions.load();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *bound);
}

} // namespace
} // namespace quorval
