#include "git/chunked_upload.h"

#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quorval::git {
namespace {

using testing::FakeHttpServer;

// What the site saw of one chunk request, read the way a server reads it.
struct SeenChunk {
    std::uint64_t offset = 0;
    std::string declared_size;
    std::string authorization;
    std::string field_name;
    std::string file_name;
    std::string content_type;
    std::string bytes;
};

// A site whose chunk route answers each request with the next scripted
// status and body (the last one repeats), recording every chunk it saw.
class ChunkSite {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };

    void answer_with(std::vector<Answer> script)
    {
        std::lock_guard lock(m_mutex);
        m_script = std::move(script);
        m_calls = 0;
    }

    // Routes the chunk URL of `upload` on the fake server.
    void serve(ChunkedUpload const& upload)
    {
        auto const path = upload.chunk_url_base().substr(server.base_url().size());
        server.route("POST", path, [this](httplib::Request const& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            SeenChunk seen;
            seen.offset = std::stoull(request.get_param_value("offset"));
            seen.declared_size = request.get_header_value("X-Upload-Chunk-Size");
            seen.authorization = request.get_header_value("Authorization");
            if (request.files.size() == 1) {
                auto const& part = request.files.begin()->second;
                seen.field_name = part.name;
                seen.file_name = part.filename;
                seen.content_type = part.content_type;
                seen.bytes = part.content;
            }
            chunks.push_back(std::move(seen));
            auto const& answer = m_script.empty() ? Answer {} : m_script[std::min(m_calls, m_script.size() - 1)];
            ++m_calls;
            response.status = answer.status;
            response.set_content(answer.body, "application/json");
        });
    }

    FakeHttpServer server;
    std::vector<SeenChunk> chunks;

private:
    std::mutex m_mutex;
    std::vector<Answer> m_script;
    std::size_t m_calls = 0;
};

class ChunkedUploadTest : public ::testing::Test {
protected:
    ChunkedUpload start(std::string const& upload_url, std::optional<std::string> token = "tok-1")
    {
        auto upload = new_chunked_upload(
            upload_url, client, std::move(token),
            { .sleep = [this](std::chrono::milliseconds pause) { return waits.push_back(pause), true; }, .now = {} });
        EXPECT_TRUE(upload.has_value());
        site.serve(*upload);
        return std::move(*upload);
    }

    std::string upload_url() const { return site.server.url("/git/notes.git/uploads"); }

    ChunkSite site;
    net::HttpClient client;
    std::vector<std::chrono::milliseconds> waits;
};

std::string patterned_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
    return bytes;
}

TEST_F(ChunkedUploadTest, CutsBodiesIntoWholeMebibytesAndARest)
{
    struct Case {
        std::size_t body_size;
        std::vector<std::uint64_t> offsets;
        std::vector<std::size_t> lengths;
    };
    Case const cases[] = {
        { 0, {}, {} },
        { 1'048'576, { 0 }, { 1'048'576 } },
        { 1'048'577, { 0, 1'048'576 }, { 1'048'576, 1 } },
        { 3'000'000, { 0, 1'048'576, 2'097'152 }, { 1'048'576, 1'048'576, 902'848 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body_size);
        site.chunks.clear();
        auto const body = patterned_bytes(c.body_size);
        auto const upload = start(upload_url());
        ASSERT_TRUE(upload_chunks(upload, body).has_value());
        ASSERT_EQ(site.chunks.size(), c.offsets.size());
        std::string joined;
        for (std::size_t i = 0; i < site.chunks.size(); ++i) {
            auto const& seen = site.chunks[i];
            EXPECT_EQ(seen.offset, c.offsets[i]);
            EXPECT_EQ(seen.bytes.size(), c.lengths[i]);
            EXPECT_EQ(seen.declared_size, std::to_string(c.lengths[i]));
            EXPECT_EQ(seen.authorization, "Bearer tok-1");
            EXPECT_EQ(seen.field_name, "file");
            EXPECT_EQ(seen.file_name, "blob");
            EXPECT_EQ(seen.content_type, "application/octet-stream");
            joined += seen.bytes;
        }
        EXPECT_TRUE(joined == body) << "the chunks put together are not the body";
    }
}

TEST_F(ChunkedUploadTest, AnswersDecideBetweenStoredRetriedAndFailed)
{
    constexpr std::uint64_t kSecond = 1'048'576;
    struct Case {
        char const* name;
        std::vector<ChunkSite::Answer> script;
        std::uint64_t offset;
        std::string want_error; // Empty: the chunk is stored.
        std::size_t want_tries;
        std::vector<std::chrono::milliseconds> want_waits;
    };
    using std::chrono::seconds;
    Case const cases[] = {
        { "created", { { 201, "" } }, 0, "", 1, {} },
        { "one 503", { { 503, "" }, { 200, "" } }, 0, "", 2, { seconds(1) } },
        { "two 503s", { { 503, "" }, { 503, "" }, { 200, "" } }, 0, "", 3, { seconds(1), seconds(2) } },
        { "three 503s", { { 503, "  busy, try later \n" } }, 0, "chunk at byte 0 failed: HTTP 503 busy, try later", 3,
            { seconds(1), seconds(2) } },
        { "404 is not retried", { { 404, "no such upload\n" } }, 0, "chunk at byte 0 failed: HTTP 404 no such upload",
            1, {} },
        { "409 at the chunk's end", { { 409, R"({"size": 2097152})" } }, kSecond, "", 1, {} },
        { "409 elsewhere", { { 409, R"({"size": 2097152})" } }, 0,
            "upload out of step at byte 0: server has 2097152 bytes", 1, {} },
        { "409 empty", { { 409, "" } }, 0, "upload out of step at byte 0: server has an unknown size", 1, {} },
        { "409 negative", { { 409, R"({"size": -1})" } }, 0, "upload out of step at byte 0: server has an unknown size",
            1, {} },
        { "409 fraction", { { 409, R"({"size": 1048576.5})" } }, 0,
            "upload out of step at byte 0: server has an unknown size", 1, {} },
        { "409 array", { { 409, "[1048576]" } }, 0, "upload out of step at byte 0: server has an unknown size", 1, {} },
    };
    auto const chunk = patterned_bytes(1'048'576);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        site.chunks.clear();
        waits.clear();
        site.answer_with(c.script);
        auto const upload = start(upload_url());
        auto const sent = upload.send_chunk(chunk, c.offset);
        if (c.want_error.empty())
            EXPECT_TRUE(sent.has_value()) << sent.error();
        else
            EXPECT_EQ(sent.has_value() ? std::string("stored") : sent.error(), c.want_error);
        EXPECT_EQ(site.chunks.size(), c.want_tries);
        EXPECT_EQ(waits, c.want_waits);
    }
}

TEST_F(ChunkedUploadTest, StopsAtTheFirstChunkThatFails)
{
    site.answer_with({ { 200, "" }, { 400, "bad chunk" } });
    auto const upload = start(upload_url());
    auto const sent = upload_chunks(upload, patterned_bytes(3'000'000));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "chunk at byte 1048576 failed: HTTP 400 bad chunk");
    EXPECT_EQ(site.chunks.size(), 2u);
}

TEST_F(ChunkedUploadTest, AnUnreachableServerIsTriedThreeTimes)
{
    std::string dead_url;
    {
        FakeHttpServer gone;
        dead_url = gone.url("/git/notes.git/uploads");
    }
    auto const upload = start(dead_url);
    auto const sent = upload.send_chunk("abc", 0);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().starts_with("chunk at byte 0 failed: ")) << sent.error();
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds> { std::chrono::seconds(1), std::chrono::seconds(2) }));
}

TEST_F(ChunkedUploadTest, IdsAreFreshAndTheBaseHasOneSlash)
{
    auto const first = start(upload_url() + "//");
    auto const second = start(upload_url());
    EXPECT_NE(first.upload_id(), second.upload_id());
    for (auto const* upload : { &first, &second }) {
        SCOPED_TRACE(upload->upload_id());
        EXPECT_EQ(upload->upload_id().size(), 36u);
        EXPECT_EQ(upload->upload_id()[14], '4');
        EXPECT_EQ(upload->chunk_url_base(), upload_url() + "/" + upload->upload_id());
    }
}

TEST_F(ChunkedUploadTest, WithoutATokenNoAuthorizationIsSent)
{
    auto const upload = start(upload_url(), std::nullopt);
    ASSERT_TRUE(upload.send_chunk("abc", 0).has_value());
    ASSERT_EQ(site.chunks.size(), 1u);
    EXPECT_EQ(site.chunks[0].authorization, "");
    EXPECT_EQ(site.chunks[0].bytes, "abc");
}

TEST(MultipartBlobPart, BoundaryNeverOccursInTheBytes)
{
    auto const first = multipart_blob_part("payload");
    auto const boundary = first.content_type.substr(first.content_type.find("boundary=") + 9);
    // Bytes that hold the boundary just drawn force another one.
    auto const second = multipart_blob_part("--" + boundary + "--");
    auto const second_boundary = second.content_type.substr(second.content_type.find("boundary=") + 9);
    EXPECT_NE(second_boundary, boundary);
    EXPECT_EQ(second.body.find("--" + second_boundary), 0u);
}

} // namespace
} // namespace quorval::git
