// The updater facility's download against a loopback server, with keys and
// signatures the minisign tool made: the check made while the bytes arrive
// (inline for a small or unannounced installer, on a thread of its own for a
// large one) must say what the whole-file check says of the same bytes, a
// single changed byte in the middle included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/system/updater_facility.h"
#include "support/fake_http_server.h"
#include "support/minisign_cli.h"
#include "support/temp_folder.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;

// Repeatable noise: the same size and seed give the same bytes. Unsigned arithmetic wraps, so
// overflow is well defined, and the cast keeps bits 16 to 23, since the lowest bits of such a
// generator repeat quickly. From seed 0 the state becomes 12345 and then 3554416254, giving the
// bytes 0x00 and 0xDC.
std::string updater_download_test_bytes(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// Calls the updater directly, without the command line. For every case the whole-file check gives
// the reference verdict, and the download must reach the same one, down to the error text.
TEST(UpdaterDownload, TheCheckMadeWhileTheBytesArriveAgreesWithTheWholeFileCheck)
{
    test::TempFolder folder { "updater-download" };
    auto const keys = test::MinisignKeys::make(folder.path(), "release");
    testing::FakeHttpServer server;
    UpdaterSettings settings;
    settings.pubkey = keys.pub_base64();
    settings.current_version = "1.0.0";
    auto const updater = LinuxUpdater::build(settings, server.url("/latest.json"), {});
    ASSERT_TRUE(updater.has_value()) << updater.error();

    struct Case {
        std::string name;
        std::size_t size;
        // Whether the server sends a Content-Length; without one the updater cannot know the size
        // in advance.
        bool announced;
        test::MinisignForm form;
        bool tampered;
    };
    // The large size is 12 << 20, or 12,582,912 bytes. Legacy signatures cover the file itself
    // rather than a hash of it, so they get a pair of cases of their own.
    std::vector<Case> const cases {
        { "small", 300'000, true, test::MinisignForm::Prehashed, false },
        { "small, changed byte", 300'000, true, test::MinisignForm::Prehashed, true },
        { "large", 12u << 20, true, test::MinisignForm::Prehashed, false },
        { "large, changed byte", 12u << 20, true, test::MinisignForm::Prehashed, true },
        { "large, unannounced", 12u << 20, false, test::MinisignForm::Prehashed, false },
        { "large, unannounced, changed byte", 12u << 20, false, test::MinisignForm::Prehashed, true },
        { "large, legacy", 12u << 20, true, test::MinisignForm::Legacy, false },
        { "large, legacy, changed byte", 12u << 20, true, test::MinisignForm::Legacy, true },
    };
    // The index feeds the seed, the file name and the URL path, so no case can pass on another's
    // bytes.
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        auto const signed_bytes = updater_download_test_bytes(c.size, static_cast<unsigned>(n));
        auto const file = folder / ("installer-" + std::to_string(n));
        std::ofstream(file, std::ios::binary) << signed_bytes;
        auto const signature = test::minisign_signature_base64(keys.sign(file, c.form));
        // Copied after signing, so the signature belongs to the unchanged bytes.
        auto served = signed_bytes;
        // Flips one bit just past the middle, at offset 150,003 of the small installer and
        // 6,291,459 of the large one; the length stays the same.
        if (c.tampered)
            served[served.size() / 2 + 3] ^= 0x01;
        auto const path = "/dl/installer-" + std::to_string(n);
        server.route("GET", path, [served, announced = c.announced](httplib::Request const&, httplib::Response& response) {
            if (announced) {
                response.set_content(served, "application/octet-stream");
                return;
            }
            response.set_chunked_content_provider("application/octet-stream",
                [served](std::size_t offset, httplib::DataSink& sink) {
                    // The large installer leaves in 125 full pieces and a last one of 82,912
                    // bytes.
                    auto const piece = std::min<std::size_t>(100'000, served.size() - offset);
                    sink.write(served.data() + offset, piece);
                    if (offset + piece == served.size())
                        sink.done();
                    return true;
                });
        });
        // Filled in by hand, so no manifest is needed and no check is made first.
        UpdateRelease release;
        release.version = "2.0.0";
        release.download_url = server.url(path);
        release.signature = signature;
        release.endpoint = server.url("/latest.json");

        // The reference is itself held to the case's flag; otherwise both checks could be wrong in
        // the same way and still agree.
        auto const whole = verify_installer_signature(served, signature, keys.pub_base64());
        EXPECT_EQ(whole.has_value(), !c.tampered) << (whole ? "" : whole.error());
        // The callback gets the length of each piece, so the test adds them up. The sum must be
        // complete for changed bytes too: the download reads to the end before it refuses.
        std::size_t received = 0;
        auto const downloaded
            = updater->download(release, [&received](std::size_t length, std::optional<std::uint64_t>) { received += length; });
        EXPECT_EQ(received, served.size());
        // Stops the test on disagreement, because the comparison of errors below may read them
        // only when both results failed.
        ASSERT_EQ(downloaded.has_value(), whole.has_value()) << (downloaded ? "" : downloaded.error());
        if (downloaded)
            EXPECT_TRUE(*downloaded == served);
        else
            EXPECT_EQ(downloaded.error(), whole.error());
    }
}

} // namespace
} // namespace quorval
