// The page-preview cache and inline note assets through the dispatcher and
// through quorval-cli.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cli_runner.h"
#include "base/base64.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/command_fixture.h"
#include "universe/lock_table.h"

#include <fstream>
#include <sstream>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

using test::read_text;
using test::write_text;

// Drives preview caching and note image inlining, first through the in-process dispatcher and then
// through the command-line program. The first byte of a get's answer tells the outcome: 0 is
// followed by the 64-character key to store under, 1 by the cached image. The caller sends that
// key back in a header with the image, and the next get for the same source and variant is a hit.
// The inlining tests extend the same fixture with a folder entered in the lock table, which
// decides what may be read. In the fixture, home must stay declared before the paths built from
// it.
class LibraryPreviewsTest : public test::CommandFixture {
protected:
    LibraryPreviewsTest()
    {
        services = test::make_test_services(runtime);
        bind(services);
        write_text(source, "%PDF-1.7 pretend");
    }

    std::pair<bool, Json> put(shell::Payload body, shell::Headers headers)
    {
        // The key travels in a header and the body may be raw bytes, so this invokes the app
        // directly. Running out of the 20 seconds is recorded without stopping the test.
        auto result = app.invoke("main", "preview_cache_put", std::move(body), std::move(headers));
        EXPECT_TRUE(result.wait_for(std::chrono::seconds(20)));
        return { result.ok(), result.value() };
    }

    std::vector<std::uint8_t> get_bytes(std::string const& variant = "page-1@1x")
    {
        auto const [ok, value] = call("preview_cache_get", Json { { "sourcePath", source.string() }, { "variant", variant } });
        EXPECT_TRUE(ok) << value.dump();
        EXPECT_TRUE(value.is_binary()) << value.dump();
        // The checks above do not end the function, and get_binary() throws on a value of another
        // type, so a wrong answer becomes an empty vector here.
        return value.is_binary() ? std::vector<std::uint8_t>(value.get_binary()) : std::vector<std::uint8_t> {};
    }

    test::TempHome home;
    AppServices services;
    fs::path source = home.root() / "papers" / "paper.pdf";
    fs::path cache = home.data() / "com.orvantis" / "page-previews";
};

TEST_F(LibraryPreviewsTest, AMissAnswersTheKeyAndAPutOfRawBytesMakesTheNextGetAHit)
{
    auto const miss = get_bytes();
    // Fatal, since the key is cut out from index 1 and a shorter answer would have no complete
    // key.
    ASSERT_EQ(miss.size(), 65u);
    EXPECT_EQ(miss[0], 0);
    std::string const key(miss.begin() + 1, miss.end());

    // The zero in the middle shows that the image is handled by length and not as text that ends
    // at the first zero.
    shell::Bytes const image = { 0x89, 'P', 'N', 'G', 0, 1, 2 };
    EXPECT_EQ(put(image, { { "x-preview-key", key } }), answer(nullptr));
    // The cache file is named by the bare key and holds the image alone. The leading 1 seen below
    // belongs to the answer, not to the file.
    EXPECT_EQ(read_text(cache / key), std::string(image.begin(), image.end()));

    auto hit = get_bytes();
    // Reading hit[0] and starting at begin() + 1 both need at least one byte, so an empty answer
    // stops the test here.
    ASSERT_FALSE(hit.empty());
    EXPECT_EQ(hit[0], 1);
    EXPECT_EQ(std::vector<std::uint8_t>(hit.begin() + 1, hit.end()), image);

    // Another variant of the same file is another key.
    EXPECT_EQ(get_bytes("page-1@2x")[0], 0);
}

TEST_F(LibraryPreviewsTest, PutAlsoTakesAJsonArrayOfBytes)
{
    auto const miss = get_bytes();
    std::string const key(miss.begin() + 1, miss.end());
    EXPECT_EQ(put(Json::array({ 1, 2, 255 }), { { "x-preview-key", key } }), answer(nullptr));
    // The first 1 is the hit marker, and the stored bytes 1, 2, 255 follow it. 255 is the largest
    // number a byte can hold; the refusal test below tries 256.
    EXPECT_EQ(get_bytes(), (std::vector<std::uint8_t> { 1, 1, 2, 255 }));
}

TEST_F(LibraryPreviewsTest, PutRefusesABadKeyOrBodyInTheOrderTheyAreChecked)
{
    std::string const key(64, 'a');
    std::string const header_message = "preview_cache_put needs a valid x-preview-key header";
    std::string const body_message = "preview_cache_put expects the image bytes as its body";
    std::string const empty_message = "preview_cache_put got an empty body";
    struct Case {
        shell::Payload body;
        shell::Headers headers;
        std::string want;
    };
    // A key is 64 characters in lower case: 63, 65 and capital letters are refused. The checks run
    // in the order key, kind of body, emptiness. So an object without a key gets the header
    // message, and an empty array passes as a list of bytes and is refused only for being empty.
    Case const cases[] = {
        { shell::Bytes { 1 }, {}, header_message },
        { shell::Bytes { 1 }, { { "x-preview-key", std::string(64, 'A') } }, header_message },
        { shell::Bytes { 1 }, { { "x-preview-key", std::string(63, 'a') } }, header_message },
        { shell::Bytes { 1 }, { { "x-preview-key", std::string(65, 'a') } }, header_message },
        { Json::object(), {}, header_message }, // The key is checked first.
        { Json::object(), { { "x-preview-key", key } }, body_message },
        { Json::array({ 1, 256 }), { { "x-preview-key", key } }, body_message },
        { Json::array({ "1" }), { { "x-preview-key", key } }, body_message },
        { shell::Bytes {}, { { "x-preview-key", key } }, empty_message },
        { Json::array(), { { "x-preview-key", key } }, empty_message },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(put(c.body, c.headers), failure(c.want));
    }
    // No get runs in this test, so the folder could only come from a put. Its absence shows that a
    // refused put leaves nothing on disk, not even the directory.
    EXPECT_FALSE(fs::exists(cache));
}

TEST_F(LibraryPreviewsTest, GetOfAMissingSourceFailsWithTheSystemsText)
{
    // A source that is gone is an error and not a miss, so no key is handed out for it.
    EXPECT_EQ(call("preview_cache_get", Json { { "sourcePath", (home.root() / "gone.pdf").string() }, { "variant", "v" } }),
        failure("No such file or directory (os error 2)"));
}

// ---------------------------------------------------------------------------
// Inline note assets

class InlineAssetsTest : public LibraryPreviewsTest {
protected:
    InlineAssetsTest()
    {
        // The hex escape ends at P, which is not a hex digit, so this is the four bytes 89 50 4E
        // 47.
        write_text(root / "notes" / "img" / "a.png", std::string("\x89PNG", 4));
        write_text(root / "notes" / "b.JPG", "jpg");
        write_text(root / "notes" / "empty.gif", "");
        write_text(root / "notes" / "c.bmp", "bmp");
        write_text(home.root() / "elsewhere" / "d.png", "outside");
        // This entry is what makes root count as an open universe. The elsewhere folder gets none,
        // so its image stays out of reach although it exists.
        services.lock_table->insert(universe::HeldLock { root.string(), {} });
    }

    Json inline_assets(std::vector<std::string> const& paths)
    {
        auto const [ok, value] = call("notes_inline_assets", Json { { "paths", paths } });
        EXPECT_TRUE(ok) << value.dump();
        return value;
    }

    fs::path root = home.root() / "universe";
};

TEST_F(InlineAssetsTest, ReadableImagesInsideAnOpenUniverseBecomeDataUrls)
{
    auto const png = (root / "notes" / "img" / "a.png").string();
    auto const jpg = (root / "notes" / "b.JPG").string();
    auto const gif = (root / "notes" / "empty.gif").string();
    // Eight paths go in and three entries come out. The repeated png gives one key, the capital
    // JPG still maps to image/jpeg, and the empty gif keeps its entry with nothing after the
    // comma. The missing file, the bmp, the image outside and the relative path are left out
    // without failing the call.
    auto const answer = inline_assets({ png, jpg, png, gif, (root / "notes" / "missing.png").string(),
        (root / "notes" / "c.bmp").string(), (home.root() / "elsewhere" / "d.png").string(), "relative.png" });
    // The order of the keys carries no meaning: compared as a map.
    EXPECT_EQ(nlohmann::json::parse(answer.dump()),
        nlohmann::json({ { gif, "data:image/gif;base64," }, { jpg, "data:image/jpeg;base64,anBn" },
            { png, "data:image/png;base64,iVBORw==" } }));
}

TEST_F(InlineAssetsTest, NothingIsReadOutsideTheUniversesThisProcessHasOpen)
{
    // Takes out the entry the constructor inserted. The file is still on disk, so the empty result
    // comes from the universe no longer being open.
    services.lock_table->take(root.string());
    EXPECT_EQ(inline_assets({ (root / "notes" / "img" / "a.png").string() }), Json::object());
    EXPECT_EQ(inline_assets({}), Json::object());
    // Called directly because inline_assets() expects success. A path that may not be read is
    // skipped, but an argument of the wrong type fails the whole command.
    EXPECT_EQ(call("notes_inline_assets", Json { { "paths", "a.png" } }),
        failure("invalid args `paths` for command `notes_inline_assets`: invalid type: string \"a.png\", expected a sequence"));
}

// ---------------------------------------------------------------------------
// Through quorval-cli

std::vector<nlohmann::json> run_cli(test::TempHome const& home, std::string const& input)
{
    auto const in = home.root() / "in.jsonl";
    auto const out = home.root() / "out.jsonl";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(in) << input;
    // The folder may already exist, as a test calls this several times with one home;
    // create_directories accepts that.
    fs::create_directories(home.root() / "lib");
    EXPECT_EQ(test::run_cli_in_universes("", { (home.root() / "lib").string() }, in, out), 0);
    std::vector<nlohmann::json> lines;
    std::istringstream text(read_text(out));
    // Each output line has to be a complete JSON document, since parse throws on anything else.
    for (std::string line; std::getline(text, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Runs the program three times over one home, so the hit in the last run shows that a stored image
// outlives the process that stored it.
TEST(LibraryCli, PreviewsAndAttachmentsAnswerThroughTheCli)
{
    test::TempHome home;
    auto const source = home.root() / "paper.pdf";
    write_text(source, "%PDF-");
    auto const paper = home.root() / "lib" / "paper-1";
    fs::create_directories(paper);
    auto const get = nlohmann::json { { "id", 1 }, { "cmd", "preview_cache_get" },
        { "args", { { "sourcePath", source.string() }, { "variant", "v" } } } }.dump() + "\n";

    auto const first = run_cli(home, get);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0]["ok"].contains("base64")) << first[0].dump();
    auto const miss = decode_base64_strict(first[0]["ok"]["base64"].get<std::string>());
    // has_value() is tested first because the later terms dereference the result. The decoded
    // bytes are a string, so the marker is compared with the character '\0' and not with the
    // digit.
    ASSERT_TRUE(miss.has_value() && miss->size() == 65 && (*miss)[0] == '\0');
    auto const key = miss->substr(1);

    // The key travels in the header, the image as the base64 body.
    auto const second = run_cli(home,
        nlohmann::json { { "id", 2 }, { "cmd", "preview_cache_put" }, { "headers", { { "x-preview-key", key } } },
            { "body", "AQID" } }.dump() + "\n"
        + nlohmann::json { { "id", 3 }, { "cmd", "attachments_list" }, { "args", { { "folderPath", paper.string() } } } }
              .dump() + "\n");
    ASSERT_EQ(second.size(), 2u);
    // Answers are told apart by id, so the test does not depend on which of the two commands
    // finishes first.
    for (auto const& line : second) {
        if (line["id"] == 2)
            EXPECT_EQ(line, (nlohmann::json { { "id", 2 }, { "ok", nullptr } }));
        else
            EXPECT_EQ(line["ok"], (nlohmann::json { { "items", nlohmann::json::array() }, { "synthesized", true } }));
    }

    // Sends the very same request as the first run. The same source and variant lead to the same
    // key, which now has an image.
    auto const third = run_cli(home, get);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0]["ok"], (nlohmann::json { { "base64", "AQECAw==" } })); // The byte 1, then 1 2 3.
}

} // namespace
