#include "base/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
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

} // namespace
} // namespace quorval
