// Which addresses the application windows may show.
#include <gtest/gtest.h>

#include "windows/app_windows.h"

namespace quorval {
namespace {

// Scheme and host decide; port and path are free.
TEST(AppUrls, OnlyTheApplicationsOwnAddressesAreShown)
{
    struct Case {
        char const* address;
        bool app;
    };
    Case const cases[] = {
        { "quorval://localhost/index.html", true },
        { "quorval://elsewhere/index.html", false },
        { "http://localhost:1420/", true },
        { "https://127.0.0.1/path", true },
        { "http://dev.localhost/", true },
        { "http://127.0.0.2/", false },
        { "http://[::1]/", false },
        { "http://localhost.example.com/", false },
        { "https://example.com/localhost", false },
        { "about:blank", true },
        { "file:///home/user/paper.pdf", false },
        { "data:text/html,hi", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_app_url(c.address), c.app);
    }
}

} // namespace
} // namespace quorval
