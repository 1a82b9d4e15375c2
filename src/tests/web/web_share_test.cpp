// Web shares through the dispatcher: the keys a password becomes, the sealed
// files and how they travel to a loopback share service (one multipart POST,
// or 1 MiB chunks and a closing request), and what the page is told when the
// service refuses or cannot be reached. What arrives is opened as a share
// page opens it: Node's WebCrypto derives the keys from the password, the
// salt and the iteration count alone and decrypts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "commands/web/share_transfer.h"
#include "commands/web/web_share.h"
#include "support/fake_http_server.h"
#include "support/loopback_listener.h"
#include "support/temp_home.h"
#include "tests/support/command_fixture.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;

// Opens what the service received the way a share page does: from the
// password, salt and iteration count it derives both keys with WebCrypto,
// then decrypts the file under its file id, and tries another id, which the
// tag must refuse.
constexpr char kShareReaderScript[] = R"js(
import { readFileSync, writeFileSync } from 'node:fs';
const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const subtle = globalThis.crypto.subtle;
const utf8 = new TextEncoder();
const salt = Buffer.from(input.salt, 'base64url');
const password = await subtle.importKey('raw', utf8.encode(input.password), 'PBKDF2', false, ['deriveBits']);
const master = await subtle.deriveBits(
  { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: input.iterations }, password, 256);
const hkdf = await subtle.importKey('raw', master, 'HKDF', false, ['deriveBits']);
const expand = async (info) => Buffer.from(await subtle.deriveBits(
  { name: 'HKDF', hash: 'SHA-256', salt, info: utf8.encode(info) }, hkdf, 256));
const encKey = await expand('quorval web share encryption v1');
const accessKey = await expand('quorval web share access v1');
const file = readFileSync(input.file);
const key = await subtle.importKey('raw', encKey, 'AES-GCM', false, ['decrypt']);
const open = async (fileId) => {
  try {
    return Buffer.from(await subtle.decrypt({ name: 'AES-GCM', iv: file.subarray(0, 12),
      additionalData: utf8.encode('quorval web share file v1:' + fileId) }, key, file.subarray(12)));
  } catch {
    return null;
  }
};
const plain = await open(input.fileId);
const other = await open(input.fileId + 'x');
writeFileSync(process.argv[3], JSON.stringify({
  encKey: encKey.toString('base64url'), accessKey: accessKey.toString('base64url'),
  plain: plain === null ? null : plain.toString('base64'), otherIdOpened: other !== null }));
)js";

// Binary mode keeps the bytes exactly as they lie on disk. A file that cannot be opened gives an
// empty string instead of an error, so a reader script that left no result is noticed only where
// read_as_share_page parses the text.
std::string web_share_test_read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Replaces whatever the file held. The temporary stream is flushed and closed at the end of its
// statement, so a child process or a command started next sees the whole file.
void web_share_test_write(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

bool web_share_test_have_node()
{
    // The static is filled on the first call, so the shell is started once per test process and
    // later calls reuse the answer.
    static bool const present = std::system("node --version > /dev/null 2>&1") == 0;
    return present;
}

// A plaintext whose bytes differ from place to place, so a chunk sent twice,
// dropped or out of order shows in the decrypted text.
std::string web_share_test_plain(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return bytes;
}

// The reader script's JSON result, turned back into C++ values. Both keys stay in the unpadded
// base64url text the script wrote, so they compare directly with the strings the derive command
// returned.
struct ReaderVerdict {
    std::string enc_key;
    std::string access_key;
    // Stays nullopt when the sealed bytes did not open under their own file id. That differs from
    // an empty string, which is what an empty file decrypts to.
    std::optional<std::string> plain;
    // Starts at the failing value: a verdict whose flag was never filled in cannot pass the check
    // that the other id was refused.
    bool other_id_opened = true;
};

// One request the fake share service received: where it went, its headers
// that matter here, and the bytes of its "file" part.
struct ShareHit {
    std::string target;
    std::string authorization;
    std::string accept;
    // The header's text as received, empty when the request had no such header. The single POST
    // and the closing POST are expected to leave it empty.
    std::string chunk_size;
    std::string content_type;
    // Tells a request without a "file" part from one whose part is empty, since `file` is an empty
    // string in both cases.
    bool has_file = false;
    std::string file_name;
    std::string file_type;
    std::string file;
    // Size of the whole request body, multipart framing included. The closing request is expected
    // to have none at all, which an empty `file` alone would not show.
    std::size_t body_size = 0;
};

// Connects the real commands to a share service on loopback and records what reaches it. The
// recorded hits and waits pile up over a whole test, so a test with several cases notes the count
// before each case and looks only at what came after.
class WebShareTest : public test::CommandFixture {
protected:
    WebShareTest()
    {
        // Stands in for the pause between attempts at a chunk: it notes the length asked for and
        // returns at once, so tests can check waits of one and two seconds without spending them.
        clients->chunk_wait.sleep = [this](std::chrono::milliseconds pause) {
            std::lock_guard lock(m_mutex);
            m_waits.push_back(pause);
            return true;
        };
        // The area gets the same shared WebClients object whose sleep was just replaced, so pauses
        // made by the commands land in m_waits.
        bind(test::make_test_services(runtime), [this](AreaSetup& setup) { setup.provide(clients); });
        // The share service: an upload address that takes one multipart POST
        // or, below it, the chunks of an upload and then its closing POST.
        server.route_prefix("POST", "/s/abc/files", [this](httplib::Request const& request, httplib::Response& response) {
            // The request is copied into a local record first, without the lock, which is then
            // needed only for the shared lists.
            ShareHit hit;
            hit.target = request.target;
            hit.authorization = request.get_header_value("Authorization");
            hit.accept = request.get_header_value("Accept");
            hit.chunk_size = request.get_header_value("X-Upload-Chunk-Size");
            hit.content_type = request.get_header_value("Content-Type");
            hit.has_file = request.has_file("file");
            if (hit.has_file) {
                auto const part = request.get_file_value("file");
                hit.file_name = part.filename;
                hit.file_type = part.content_type;
                hit.file = part.content;
            }
            hit.body_size = request.body.size();
            // The reply when no answer is queued, so a test queues only the unusual ones.
            Answer answer { 200, R"({"ok":true})" };
            {
                // Recording the hit and taking its answer happen under one lock. The order of
                // m_hits therefore matches the order in which queued answers were handed out, even
                // if two requests overlap.
                std::lock_guard lock(m_mutex);
                m_hits.push_back(hit);
                if (!m_answers.empty()) {
                    answer = m_answers.front();
                    m_answers.erase(m_answers.begin());
                }
            }
            response.status = answer.status;
            response.set_content(answer.body, "application/json");
        });
    }

    // One canned response. The body goes out labelled application/json whatever it holds,
    // including plain words such as "busy".
    struct Answer {
        int status;
        std::string body;
    };

    /// The service's next answers, one per request; then 200 again.
    void answer_with(std::vector<Answer> answers)
    {
        // Replaces the queue, it does not append. An empty list therefore drops the answers a case
        // left unused.
        std::lock_guard lock(m_mutex);
        m_answers = std::move(answers);
    }
    std::vector<ShareHit> hits()
    {
        // Hands out a copy made under the lock, so the caller can look through it while the server
        // may still be recording.
        std::lock_guard lock(m_mutex);
        return m_hits;
    }
    std::vector<std::chrono::milliseconds> waits()
    {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }

    // Derives keys through the command for tests that only need valid ones. The default count is
    // the lowest the range allows. The check is EXPECT because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    Json derive(std::string const& password, std::uint32_t iterations = 100000)
    {
        auto const [ok, keys] = call("web_share_derive_keys", Json { { "password", password }, { "iterations", iterations } });
        EXPECT_TRUE(ok) << keys.dump();
        return keys;
    }

    // Sends one upload through the dispatcher. The first half of the result says whether the
    // command itself answered; whether the transfer worked is the "ok" inside the reply. The token
    // is wrapped in blanks and a newline on purpose: the tests expect "Bearer tok-1", so the
    // trimming is exercised too.
    std::pair<bool, Json> upload(Json source, std::string const& enc_key, std::string const& file_id = "f1",
        std::string url = "")
    {
        // A default argument cannot use the member `server`, so an empty string stands for the
        // fake service's own address.
        if (url.empty())
            url = server.url("/s/abc/files");
        return call("web_share_upload_file",
            Json { { "args",
                { { "url", url }, { "source", std::move(source) }, { "encKey", enc_key }, { "token", "  tok-1\n" },
                    { "fileId", file_id } } } },
            std::chrono::seconds(60));
    }

    /// What a share page makes of `sealed` with only the password, the salt
    /// and the iteration count; nullopt without Node.
    std::optional<ReaderVerdict> read_as_share_page(std::string const& password, Json const& keys,
        std::string const& file_id, std::string const& sealed)
    {
        if (!web_share_test_have_node())
            return std::nullopt;
        auto const folder = home.root() / "reader";
        web_share_test_write(folder / "reader.mjs", kShareReaderScript);
        web_share_test_write(folder / "sealed.bin", sealed);
        // The input names the password, salt and count but neither derived key, so the script has
        // to arrive at both keys by itself.
        web_share_test_write(folder / "in.json",
            Json { { "password", password }, { "salt", keys["salt"] }, { "iterations", keys["iterations"] },
                { "fileId", file_id }, { "file", (folder / "sealed.bin").string() } }
                .dump());
        // The folder is the same for each call in a test. Without this removal, a script that
        // failed could leave an earlier verdict in place to be read as the new one.
        fs::remove(folder / "out.json");
        // The script takes the input as its first argument and the output path as its second. The
        // quotes keep a path with blanks in one piece for the shell.
        auto const command = "node '" + (folder / "reader.mjs").string() + "' '" + (folder / "in.json").string() + "' '"
            + (folder / "out.json").string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        auto const out = Json::parse(web_share_test_read(folder / "out.json"));
        ReaderVerdict verdict;
        verdict.enc_key = out["encKey"].get<std::string>();
        verdict.access_key = out["accessKey"].get<std::string>();
        // The script writes the plaintext in padded standard base64, since it may hold bytes that
        // JSON text cannot carry, so it needs the strict standard decoder and not the base64url
        // one used for keys.
        if (!out["plain"].is_null())
            verdict.plain = decode_base64_strict(out["plain"].get<std::string>()).value();
        verdict.other_id_opened = out["otherIdOpened"].get<bool>();
        return verdict;
    }

    test::TempHome home;
    testing::FakeHttpServer server;
    std::shared_ptr<WebClients> clients = std::make_shared<WebClients>();

private:
    // Guards the three lists below, which the server's handler, the replaced sleep and the test
    // body all touch.
    std::mutex m_mutex;
    std::vector<ShareHit> m_hits;
    std::vector<Answer> m_answers;
    // The pauses asked for between chunk attempts, in order. None of them was really slept.
    std::vector<std::chrono::milliseconds> m_waits;
};

// Calls the rule directly, without the dispatcher or any key derivation. A result of nullopt means
// the request is acceptable.
TEST(WebShareKeyRequest, AnEmptyPasswordComesFirstThenTheIterationRange)
{
    struct Case {
        char const* password;
        std::uint32_t iterations;
        std::optional<std::string> fault;
    };
    // Both ends of the range are inclusive: 99999 and 5000001 are the nearest refused counts. A
    // single blank is a password like any other, so it is not trimmed. With an empty password and
    // a bad count together, the password is the one reported.
    Case const cases[] = {
        { " ", 100000, std::nullopt },
        { "pw", 5000000, std::nullopt },
        { "", 100000, "A password is required." },
        { "", 99999, "A password is required." },
        { "pw", 99999, "iterations must be between 100000 and 5000000" },
        { "pw", 5000001, "iterations must be between 100000 and 5000000" },
        { "pw", 0, "iterations must be between 100000 and 5000000" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.password << "\" " << c.iterations);
        EXPECT_EQ(web_share_key_request_fault(c.password, c.iterations), c.fault);
    }
}

// The same rule seen through the command, and then the shape of a successful answer.
TEST_F(WebShareTest, KeysAreRefusedOrDerivedAsThePasswordAndCountAllow)
{
    struct Case {
        char const* password;
        std::uint32_t iterations;
        char const* error; // nullptr: keys
    };
    Case const cases[] = {
        { " ", 100000, nullptr },
        { "", 99999, "A password is required." },
        { "pw", 5000001, "iterations must be between 100000 and 5000000" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.password << "\" " << c.iterations);
        auto const [ok, value] = call("web_share_derive_keys",
            Json { { "password", c.password }, { "iterations", c.iterations } }, std::chrono::seconds(60));
        if (c.error) {
            // Comparing the pair checks the refusal and its exact text at once.
            EXPECT_EQ(std::pair(ok, value), failure(c.error));
            continue;
        }
        ASSERT_TRUE(ok) << value.dump();
        ASSERT_TRUE(value.is_object());
        // The names are gathered in the order the object yields them and compared as a list, so an
        // added, missing or reordered field fails.
        std::vector<std::string> keys;
        for (auto const& [key, item] : value.items())
            keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string> { "salt", "iterations", "encKey", "accessKey" }));
        EXPECT_EQ(value["iterations"], c.iterations);
        // Unpadded base64url carries 6 bits per character: 22 characters are needed for the 16
        // bytes of salt (128 bits) and 43 for each 32-byte key (256 bits).
        EXPECT_EQ(value["salt"].get<std::string>().size(), 22u);
        EXPECT_EQ(value["encKey"].get<std::string>().size(), 43u);
        EXPECT_EQ(value["accessKey"].get<std::string>().size(), 43u);
        EXPECT_EQ(value.dump().find('='), std::string::npos);
        // The returned salt and count give back the same keys.
        auto const salt = decode_base64url_unpadded(value["salt"].get<std::string>()).value();
        auto const again = derive_web_share_keys(c.password, salt, c.iterations).value();
        EXPECT_EQ(encode_base64url(again.encryption_key), value["encKey"].get<std::string>());
        EXPECT_EQ(encode_base64url(again.access_key), value["accessKey"].get<std::string>());
        EXPECT_NE(value["encKey"], value["accessKey"]);
    }
    // Not an unsigned 32-bit number: the argument reader's refusal.
    EXPECT_FALSE(call("web_share_derive_keys", R"({"password":"pw","iterations":-1})").first);
    // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. Only the refusal is
    // checked here, not its wording.
    EXPECT_FALSE(call("web_share_derive_keys", R"({"password":"pw","iterations":4294967296})").first);
}

// The salt goes into both keys, so a new one changes both even though password and count are the
// same. With a fixed salt, two shares under one password would have the same keys.
TEST_F(WebShareTest, EachDerivationDrawsItsOwnSalt)
{
    auto const first = derive("same password");
    auto const second = derive("same password");
    EXPECT_NE(first["salt"], second["salt"]);
    EXPECT_NE(first["encKey"], second["encKey"]);
    EXPECT_NE(first["accessKey"], second["accessKey"]);
}

TEST_F(WebShareTest, ASmallFileGoesInOneRequestThatASharePageOpens)
{
    auto const keys = derive("correct horse");
    // The accented letter takes two bytes in UTF-8, so this text is 29 bytes long but 28
    // characters. The size check below would catch a length counted in characters.
    std::string const text = "Notes on élan vital, shared.";
    auto const [ok, reply] = upload(Json { { "text", text } }, keys["encKey"], "paper-1/notes.md");
    ASSERT_TRUE(ok) << reply.dump();
    // The service's body is passed on as a string and not parsed, hence the escaped quotes.
    // Comparing the dumped text also fixes the order of the fields.
    EXPECT_EQ(reply.dump(), R"({"ok":true,"status":200,"body":"{\"ok\":true}"})");

    auto const seen = hits();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/s/abc/files");
    EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
    EXPECT_EQ(seen[0].accept, "application/json");
    EXPECT_TRUE(seen[0].content_type.starts_with("multipart/form-data; boundary=")) << seen[0].content_type;
    ASSERT_TRUE(seen[0].has_file);
    // The part has a fixed name and a generic type, so neither gives away that the file was
    // notes.md.
    EXPECT_EQ(seen[0].file_name, "blob");
    EXPECT_EQ(seen[0].file_type, "application/octet-stream");
    // Sealing adds a 12-byte nonce in front and a 16-byte tag behind, and AES-GCM leaves the
    // length of the text itself unchanged: 29 bytes become 57.
    ASSERT_EQ(seen[0].file.size(), text.size() + 28);

    // This comes last because it may skip: without Node, the checks on the request above have
    // already run.
    auto const verdict = read_as_share_page("correct horse", keys, "paper-1/notes.md", seen[0].file);
    if (!verdict)
        GTEST_SKIP() << "node is not installed";
    EXPECT_EQ(verdict->enc_key, keys["encKey"].get<std::string>());
    EXPECT_EQ(verdict->access_key, keys["accessKey"].get<std::string>());
    EXPECT_EQ(verdict->plain, text);
    // The file id is authenticated along with the content, so sealed bytes served under another
    // file's id do not open.
    EXPECT_FALSE(verdict->other_id_opened);
}

// The limit applies to the sealed size, which is 28 bytes more than the plaintext. 1048548 + 28 is
// exactly 1048576 and still fits one request; 1048549 seals to 1048577 and leaves a second chunk
// of a single byte.
TEST_F(WebShareTest, OneMebibyteAfterSealingIsOneRequestAndOneByteMoreGoesInChunks)
{
    auto const keys = derive("pw");
    auto const key = decode_base64url_unpadded(keys["encKey"].get<std::string>()).value();
    struct Case {
        std::size_t plain_size;
        std::vector<std::string> targets; // "<id>" stands for the upload id
        // One entry per request, in step with `targets`; an empty string means the header is
        // absent.
        std::vector<std::string> chunk_sizes;
    };
    Case const cases[] = {
        { 1048548, { "/s/abc/files" }, { "" } },
        { 1048549, { "/s/abc/files/chunks/<id>?offset=0", "/s/abc/files/chunks/<id>?offset=1048576", "/s/abc/files?upload=<id>" },
            { "1048576", "1", "" } },
        // The tag straddles the chunks: 8 of its bytes go in the first.
        { 1048556, { "/s/abc/files/chunks/<id>?offset=0", "/s/abc/files/chunks/<id>?offset=1048576", "/s/abc/files?upload=<id>" },
            { "1048576", "8", "" } },
        { 3 * 1048576, { "/s/abc/files/chunks/<id>?offset=0", "/s/abc/files/chunks/<id>?offset=1048576",
                  "/s/abc/files/chunks/<id>?offset=2097152", "/s/abc/files/chunks/<id>?offset=3145728", "/s/abc/files?upload=<id>" },
            { "1048576", "1048576", "1048576", "28", "" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.plain_size);
        auto const plain = web_share_test_plain(c.plain_size);
        auto const file = home.root() / "home" / "picked" / "paper.pdf";
        web_share_test_write(file, plain);
        // Hits of earlier cases are still in the list, so their number is noted here and cut off
        // after the upload.
        auto const before = hits().size();
        auto const [ok, reply] = upload(Json { { "path", file.string() } }, keys["encKey"], "paper.pdf");
        ASSERT_TRUE(ok) << reply.dump();
        EXPECT_EQ(reply["status"], 200);

        auto seen = hits();
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_EQ(seen.size(), c.targets.size());
        std::string id;
        if (seen.size() > 1) {
            auto const& last = seen.back().target;
            // The test cannot know the upload id beforehand, so it takes it from the closing
            // request, just past the 8 characters of "?upload=". Putting it into the expected
            // targets then proves that the chunks and the closing request all name the same
            // upload.
            id = last.substr(last.find("?upload=") + 8);
            EXPECT_EQ(id.size(), 36u);
        }
        std::string sealed;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            auto target = c.targets[i];
            if (auto const at = target.find("<id>"); at != std::string::npos)
                target.replace(at, 4, id);
            EXPECT_EQ(seen[i].target, target);
            EXPECT_EQ(seen[i].authorization, "Bearer tok-1");
            EXPECT_EQ(seen[i].chunk_size, c.chunk_sizes[i]);
            // Only a chunked upload has a closing request. A lone request is also the last one,
            // but it carries the file.
            bool const closing = i + 1 == seen.size() && seen.size() > 1;
            EXPECT_EQ(seen[i].has_file, !closing);
            if (closing)
                EXPECT_EQ(seen[i].body_size, 0u);
            // Joined in order of arrival, which the offsets in the targets have just confirmed.
            // The closing request adds nothing.
            sealed += seen[i].file;
        }
        ASSERT_EQ(sealed.size(), c.plain_size + 28);
        // The sealed layout is nonce, ciphertext, tag: bytes 0 to 11, then plain_size bytes, then
        // the last 16. The file id is part of the additional data, so it must be the one given to
        // upload.
        auto const opened = crypto::aes256_gcm_open(key, sealed.substr(0, 12), "quorval web share file v1:paper.pdf",
            std::string_view(sealed).substr(12, c.plain_size),
            { reinterpret_cast<unsigned char const*>(sealed.data()) + 12 + c.plain_size, 16 });
        ASSERT_TRUE(opened) << opened.error();
        // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary
        // text.
        EXPECT_TRUE(*opened == plain);
        // One of the chunked sizes is also opened with WebCrypto, as a page would do it. Without
        // Node this extra check is left out and the test goes on.
        if (c.plain_size == 1048549) {
            auto const verdict = read_as_share_page("pw", keys, "paper.pdf", sealed);
            if (verdict)
                EXPECT_TRUE(verdict->plain == plain);
        }
    }
}

// Queued answers meet the first chunk because it is the first request of each upload; whatever
// follows gets 200.
TEST_F(WebShareTest, AChunkIsRetriedAloneAndA409CountsOnlyWithTheRightSize)
{
    auto const keys = derive("pw");
    // Seals to 1048577 bytes, so an undisturbed upload takes three requests: two chunks and the
    // closing one. The counts in the table build on that.
    std::string const plain = web_share_test_plain(1048549);
    struct Case {
        char const* name;
        std::vector<Answer> first_chunk;
        std::vector<std::chrono::milliseconds> waits;
        std::size_t requests;
        char const* failure; // nullptr: the upload completes
    };
    // Each retry adds a request: one 503 makes 4, two 502s make 5. A third failure ends the upload
    // after 3 requests, with no wait after the last attempt. A 409 whose size is 1048576, where
    // the first chunk ends, counts as taken and is not sent again, so the total stays 3. A 403 or
    // a 409 with another size stops at once.
    Case const cases[] = {
        { "one 503 then taken", { { 503, "busy" } }, { std::chrono::seconds(1) }, 4, nullptr },
        { "two 502s then taken", { { 502, "" }, { 502, "" } }, { std::chrono::seconds(1), std::chrono::seconds(2) }, 5,
            nullptr },
        { "three 503s", { { 503, "busy" }, { 503, "busy" }, { 503, " still busy\n" } },
            { std::chrono::seconds(1), std::chrono::seconds(2) }, 3, "chunk at byte 0 failed: HTTP 503 still busy" },
        { "409 with the size the chunk ends at", { { 409, R"({"size":1048576})" } }, {}, 3, nullptr },
        { "409 with another size", { { 409, R"({"size":5})" } }, {}, 1, "upload out of step at byte 0: server has 5 bytes" },
        { "403", { { 403, "no" } }, {}, 1, "chunk at byte 0 failed: HTTP 403 no" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const before_hits = hits().size();
        auto const before_waits = waits().size();
        answer_with(c.first_chunk);
        auto const [ok, reply] = upload(Json { { "base64", encode_base64(
                                                             { reinterpret_cast<std::uint8_t const*>(plain.data()), plain.size() }) } },
            keys["encKey"]);
        // Whatever the chunks meet, the command answers; the transfer's fate is in the reply.
        ASSERT_TRUE(ok) << reply.dump();
        // A failed chunk is reported with status 0, and the HTTP code appears only in the text.
        // The blanks and newline around the service's " still busy" are gone there.
        if (c.failure)
            EXPECT_EQ(reply, (Json { { "ok", false }, { "status", 0 }, { "body", c.failure } }));
        else
            EXPECT_EQ(reply, (Json { { "ok", true }, { "status", 200 }, { "body", R"({"ok":true})" } }));
        auto const seen = hits();
        EXPECT_EQ(seen.size() - before_hits, c.requests);
        auto const all_waits = waits();
        EXPECT_EQ(std::vector(all_waits.begin() + static_cast<std::ptrdiff_t>(before_waits), all_waits.end()), c.waits);
        // Clears any answers the case did not use, so they cannot leak into the next one.
        answer_with({});
    }
}

TEST_F(WebShareTest, RefusalsAndUnreachableServicesAreRepliesNotFailures)
{
    auto const keys = derive("pw");
    answer_with({ { 403, "this share is closed" } });
    auto const refused = upload(Json { { "text", "x" } }, keys["encKey"]);
    // In a single request the service's own status and body reach the page unchanged, unlike a
    // refused chunk, which gives status 0 and a sentence naming the byte.
    EXPECT_EQ(refused, answer(Json { { "ok", false }, { "status", 403 }, { "body", "this share is closed" } }));

    // A port that refuses connections for the whole test.
    test::RefusingPort const refusing;
    std::string const unreachable = refusing.url("/s/abc/files");
    auto const [small_ok, small] = upload(Json { { "text", "x" } }, keys["encKey"], "f1", unreachable);
    ASSERT_TRUE(small_ok) << small.dump();
    EXPECT_EQ(small["ok"], false);
    EXPECT_EQ(small["status"], 0);
    // Kept because the chunked upload below must report this same client error, only with the
    // chunk's position in front.
    auto const client_error = small["body"].get<std::string>();
    EXPECT_FALSE(client_error.empty());

    auto const before_waits = waits().size();
    auto const [large_ok, large] = upload(Json { { "text", std::string(1048549, 'a') } }, keys["encKey"], "f1", unreachable);
    ASSERT_TRUE(large_ok) << large.dump();
    EXPECT_EQ(large["ok"], false);
    EXPECT_EQ(large["status"], 0);
    // curl's sentence names the milliseconds the attempt took, which differ
    // from one attempt to the next on a busy machine.
    auto const without_time = [](std::string const& text) {
        // Turns "after 3 ms" into "after N ms" and leaves text without such a phrase as it is.
        return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
    };
    EXPECT_EQ(without_time(large["body"].get<std::string>()), without_time("chunk at byte 0 failed: " + client_error));
    // Three attempts at the first chunk: two waits between them.
    EXPECT_EQ(waits().size() - before_waits, 2u);

    // The token goes only over https or to this computer; elsewhere nothing is sent.
    for (auto const& size : { std::size_t { 1 }, std::size_t { 1048549 } }) {
        // Plain http to a host other than this computer. The two sizes take the two ways of
        // sending, the single request and the chunks, and both must refuse with the same reply.
        auto const [sent_ok, sent] = upload(Json { { "text", std::string(size, 'a') } }, keys["encKey"], "f1",
            "http://192.0.2.7/s/abc/files");
        ASSERT_TRUE(sent_ok) << sent.dump();
        EXPECT_EQ(sent, (Json { { "ok", false }, { "status", 0 }, { "body", "the share service's token is sent only over https" } }));
    }
    // Still the two waits from the unreachable service: the refusal over http is final and is not
    // retried.
    EXPECT_EQ(waits().size() - before_waits, 2u);
}

// The cases also fix the order of the checks: first the key, then the number of sources, and only
// then the source itself.
TEST_F(WebShareTest, ArgumentsAreCheckedBeforeAnythingIsSent)
{
    auto const keys = derive("pw");
    std::string const key = keys["encKey"];
    // Well-formed base64url, but 16 bytes where the cipher takes a 32-byte key, so it is refused
    // with a different message from text that does not decode.
    auto const sixteen = encode_base64url(std::string(16, 'k'));
    auto const missing = (home.root() / "home" / "gone.pdf").string();
    struct Case {
        char const* name;
        Json source;
        std::string enc_key;
        std::string error;
    };
    // Null fields count as absent, so three nulls are no source. The "two sources" case names a
    // missing file, yet the count is what gets reported. "-_-_" has a valid length of 4, so it
    // gets past the length rule and fails on its first character.
    Case const cases[] = {
        { "a padded key", { { "text", "x" } }, key + "=", "invalid encryption key" },
        { "a key in the standard alphabet", { { "text", "x" } }, "+" + key.substr(1), "invalid encryption key" },
        { "the key is read before the source", Json::object(), key + "=", "invalid encryption key" },
        { "a key of 16 bytes", { { "text", "x" } }, sixteen, "invalid key" },
        { "two sources", { { "path", missing }, { "text", "x" } }, key, "f1: exactly one source is required" },
        { "no source", { { "path", nullptr }, { "text", nullptr }, { "base64", nullptr } }, key,
            "f1: exactly one source is required" },
        { "no source keys", Json::object(), key, "f1: exactly one source is required" },
        { "unpadded base64", { { "base64", "eA" } }, key,
            "invalid base64 for f1: invalid length 2: base64 comes in groups of 4 characters, padded with '='" },
        { "base64url", { { "base64", "-_-_" } }, key, "invalid base64 for f1: invalid character '-' at offset 0" },
        { "a missing file", { { "path", missing } }, key, missing + ": No such file or directory (os error 2)" },
        { "a folder", { { "path", home.root().string() } }, key, home.root().string() + ": Is a directory (os error 21)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upload(c.source, c.enc_key), failure(c.error));
    }
    EXPECT_TRUE(hits().empty());

    // The argument reader names the records; the array forms are read too.
    auto const not_args = call("web_share_upload_file", R"({"args":"x"})");
    EXPECT_FALSE(not_args.first);
    EXPECT_NE(not_args.second.get<std::string>().find("struct WebShareUploadArgs"), std::string::npos)
        << not_args.second.dump();
    auto const not_source = upload(Json(5), key);
    EXPECT_FALSE(not_source.first);
    EXPECT_NE(not_source.second.get<std::string>().find("struct WebShareSource"), std::string::npos)
        << not_source.second.dump();
    // The array form goes by position: url, source, key, token, file id, and inside the source
    // path, text, base64. The empty text is a source although null is not, and the blank and
    // newline around the key are tolerated.
    auto const arrays = call("web_share_upload_file",
        Json { { "args", Json::array({ server.url("/s/abc/files"), Json::array({ nullptr, "", nullptr }), " " + key + "\n", "t", "f2" }) } });
    ASSERT_TRUE(arrays.first) << arrays.second.dump();
    ASSERT_EQ(hits().size(), 1u);
    // Nothing but the nonce and the tag for an empty text.
    EXPECT_EQ(hits()[0].file.size(), 28u);
    EXPECT_EQ(hits()[0].authorization, "Bearer t");

    // A credential file is never read, even when named as the file to share.
    auto const secret = home.root() / "home" / ".ssh" / "id_ed25519";
    // The file really exists, so the refusal cannot come from a failed lookup.
    web_share_test_write(secret, "PRIVATE KEY");
    EXPECT_FALSE(upload(Json { { "path", secret.string() } }, key).first);
    // Still the one request from the array form: the refused upload sent nothing.
    EXPECT_EQ(hits().size(), 1u);
}

// Sizes are matched to paths by position alone, so a path asked for twice is answered twice and an
// empty file counts as 0.
TEST_F(WebShareTest, FileSizesComeInTheOrderAskedAndTheFirstMissingFileEndsThem)
{
    auto const a = home.root() / "home" / "a.pdf";
    auto const b = home.root() / "home" / "b.txt";
    web_share_test_write(a, "abc");
    web_share_test_write(b, "");
    auto const gone = (home.root() / "home" / "gone.pdf").string();
    EXPECT_EQ(call("web_share_file_sizes", Json { { "paths", Json::array() } }), answer(Json::array()));
    EXPECT_EQ(call("web_share_file_sizes", Json { { "paths", { b.string(), a.string(), a.string() } } }),
        answer(Json::array({ 0, 3, 3 })));
    // The missing file replaces the whole answer with an error; the size already known for the
    // first path is not returned.
    EXPECT_EQ(call("web_share_file_sizes", Json { { "paths", { a.string(), gone, b.string() } } }),
        failure(gone + ": No such file or directory (os error 2)"));
    auto const secret = home.root() / "home" / ".ssh" / "id_ed25519";
    // Written first so that the refusal below is not merely the missing-file error.
    web_share_test_write(secret, "PRIVATE KEY");
    EXPECT_FALSE(call("web_share_file_sizes", Json { { "paths", { secret.string() } } }).first);
}

} // namespace
} // namespace quorval
