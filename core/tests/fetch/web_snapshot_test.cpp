#include "fetch/web_snapshot.h"

#include "base/log_output.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quorval::fetch {
namespace {

namespace fs = std::filesystem;

TEST(WebSnapshotLog, AddressesAreLoggedWithoutPasswordsOrTokens)
{
    test::TempFolder profiles("quorval-websnap-log");
    test::TempFolder out("quorval-websnap-log-out");
    WebSnapshotOptions options;
    // A stand-in browser that prints nothing: every step up to the failure
    // logs the address.
    options.find_browser = [] { return fs::path(QV_TESTDATA_DIR) / "websnap" / "writes-nothing"; };
    options.temp_folder = profiles.path();

    log::ScopedCapture capture;
    auto const outcome = web_snapshot_render("http://reader:hunter2@127.0.0.1:9/paper?token=tok-secret#frag-secret",
        out / "page.pdf", options);
    EXPECT_EQ(outcome.kind, SnapshotKind::Failed);

    auto const records = capture.sink().records();
    std::size_t with_url = 0;
    for (auto const& record : records) {
        SCOPED_TRACE(record.message);
        if (auto const* url = record.field("url")) {
            ++with_url;
            EXPECT_EQ(*url, "http://127.0.0.1:9/paper");
        }
        EXPECT_EQ(record.message.find("hunter2"), std::string::npos);
        for (auto const& field : record.fields) {
            for (char const* secret : { "hunter2", "reader:", "tok-secret", "frag-secret" })
                EXPECT_EQ(field.value.find(secret), std::string::npos) << field.name << ": " << field.value;
        }
    }
    EXPECT_GE(with_url, 3u);
}

} // namespace
} // namespace quorval::fetch
