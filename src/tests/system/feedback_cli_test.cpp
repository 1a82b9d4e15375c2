// Feedback submission as the front end calls it, through quorval-cli against
// a loopback feedback server that reads the multipart body: the parts in
// their order with names, file names and media types, the server's answer
// handed back whatever its status, and every refusal sending nothing.
#include "base/base64.h"
#include "support/loopback_listener.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using FbJson = nlohmann::json;

// A test builds a form, submits it through the CLI session and then asks a small socket server
// what arrived. The server runs on its own thread and keeps each request as raw bytes, which
// fb_parts splits into a list of these parts. Comparing that list with the expected one checks
// order, names, file names, media types and contents in one step. The fixture holds the server and
// a temporary home for the attachments, both made anew for each test.
struct FbPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string body;

    friend bool operator==(FbPart const&, FbPart const&) = default;
};

// Lets a failed comparison print the parts readably: a body shows as its size, since an attachment
// can be kilobytes of binary, and a missing file name or type shows as "-".
std::ostream& operator<<(std::ostream& out, FbPart const& part)
{
    return out << part.name << " [" << part.file_name.value_or("-") << "] [" << part.content_type.value_or("-")
               << "] " << part.body.size() << " bytes";
}

// The parts of a multipart/form-data body in order, as a server reads them.
std::vector<FbPart> fb_parts(std::string const& content_type, std::string const& body)
{
    std::vector<FbPart> parts;
    // The 9 added below is the length of "boundary=". The rest of the header is taken as it
    // stands, so the boundary has to be its last parameter and written without quotes.
    auto const marker = content_type.find("boundary=");
    if (marker == std::string::npos)
        return parts;
    std::string const boundary = "--" + content_type.substr(marker + 9);
    std::size_t at = body.find(boundary);
    while (at != std::string::npos) {
        at += boundary.size();
        // Two dashes right after the boundary mark the end of the form; after any other boundary a
        // CRLF and a part's headers follow.
        if (body.compare(at, 2, "--") == 0)
            break;
        at += 2; // CRLF
        auto const head_end = body.find("\r\n\r\n", at);
        // If the blank line was not found, head_end is npos and this search finds nothing either,
        // so the check below covers both.
        auto const next = body.find("\r\n" + boundary, head_end);
        if (head_end == std::string::npos || next == std::string::npos)
            break;
        FbPart part;
        std::string const head = body.substr(at, head_end - at);
        // Returns the text between the quotes after `key="`, or nothing when the key is absent;
        // the 2 skips the equals sign and the opening quote.
        auto quoted = [&head](std::string const& key) -> std::optional<std::string> {
            auto const found = head.find(key + "=\"");
            if (found == std::string::npos)
                return std::nullopt;
            auto const start = found + key.size() + 2;
            return head.substr(start, head.find('"', start) - start);
        };
        // The leading space keeps the search from matching the end of `filename="`.
        part.name = quoted(" name").value_or("");
        part.file_name = quoted("filename");
        if (auto const type = head.find("Content-Type: "); type != std::string::npos) {
            auto const end = head.find("\r\n", type);
            // 14 is the length of "Content-Type: ". The head was cut before its final CRLF, so
            // there is no line end to find when this is the last header, and the rest of the head
            // is taken.
            part.content_type = head.substr(type + 14, end == std::string::npos ? std::string::npos : end - type - 14);
        }
        // The CRLF at `next` belongs to the boundary, so it is left out of the body; line ends
        // inside the content stay.
        part.body = body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(std::move(part));
        // Steps over that CRLF to the dashes of the next boundary, where the top of the loop
        // expects to stand.
        at = next + 2;
    }
    return parts;
}

// The feedback server: reads each request whole, bytes as sent (the
// multipart body included, which cpp-httplib would take apart unordered),
// and answers with the status and text the test set.
class FbServer {
public:
    struct Request {
        std::string target;
        std::map<std::string, std::string> headers; // Names in lower case.
        std::string body;

        // A missing header and an empty one both give an empty string; a test that needs to know a
        // header is absent asks `headers` itself.
        std::string header(std::string const& name) const
        {
            auto const it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    FbServer()
        : m_listener(test::listen_on_loopback(8))
    {
        // Started in the body and not in the initialiser list: m_thread is declared before the
        // mutex, the answer and the request list, and serve() must not run before those exist.
        m_thread = std::thread([this] { serve(); });
    }
    ~FbServer()
    {
        // The flag is set first so that the loop ends once the shutdown or the poll timeout wakes
        // it. The socket is closed only after the join, because the thread still uses its
        // descriptor until then.
        m_stopping = true;
        ::shutdown(m_listener.socket, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener.socket);
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_listener.port); }
    // Holds for each request answered from now on; until it is called the answer is 200 with
    // "thanks".
    void answer_with(int status, std::string text)
    {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_answer = std::move(text);
    }
    // Hands out a copy made under the lock, so a test can go through it while the server thread
    // adds more.
    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    void clear_requests()
    {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

private:
    void serve()
    {
        while (!m_stopping) {
            // The wait ends after 100 ms at the latest, so the stop flag is looked at even when
            // nobody connects. Connections are served one after another on this thread.
            pollfd waiting { m_listener.socket, POLLIN, 0 };
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            int const connection = ::accept(m_listener.socket, nullptr, nullptr);
            if (connection < 0)
                continue;
            handle(connection);
            ::close(connection);
        }
    }

    // Reads on until `done` holds; false when the peer ends or stalls for 10 s.
    static bool read_until(int connection, std::string& bytes, std::function<bool()> const& done)
    {
        char buffer[8192];
        // The condition is checked before the first read, so nothing is waited for when the bytes
        // are already there, as when a short body came along with its headers. The ten seconds
        // count anew for each read.
        while (!done()) {
            pollfd readable { connection, POLLIN, 0 };
            if (::poll(&readable, 1, 10'000) <= 0)
                return false;
            auto const got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    void handle(int connection)
    {
        std::string bytes;
        if (!read_until(connection, bytes, [&] { return bytes.find("\r\n\r\n") != std::string::npos; }))
            return;
        auto const head_end = bytes.find("\r\n\r\n");
        Request request;
        std::string const head = bytes.substr(0, head_end);
        auto line_end = head.find("\r\n");
        auto const request_line = head.substr(0, line_end);
        auto const space = request_line.find(' ');
        // The target lies between the first and the last space: in "POST /api/feedback HTTP/1.1"
        // these are at 4 and 18, which gives 13 characters from position 5.
        request.target = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
        // line_end is the CRLF before the next header line. The last line has none after it, so
        // line_end becomes npos and the loop ends once that line is stored.
        while (line_end != std::string::npos) {
            auto const start = line_end + 2;
            line_end = head.find("\r\n", start);
            auto const line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            auto const colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive in HTTP, so they are lowered here and looked up in
            // lower case.
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        // A request without a content-length is taken to have an empty body.
        auto const length = static_cast<std::size_t>(std::stoull(request.header("content-length").empty() ? "0" : request.header("content-length")));
        // The 4 is the blank line after the headers: with head_end at 200 and a length of 50,
        // reading goes on until 254 bytes are there.
        if (!read_until(connection, bytes, [&] { return bytes.size() >= head_end + 4 + length; }))
            return;
        request.body = bytes.substr(head_end + 4, length);
        std::string reply;
        {
            std::lock_guard lock(m_mutex);
            // Stored before the answer is sent, so a client that has its answer can count on
            // requests() holding the request.
            m_requests.push_back(std::move(request));
            // The length is counted from the answer text, and the connection is announced as
            // closing because serve() closes it after this one exchange.
            reply = "HTTP/1.1 " + std::to_string(m_status) + " Whatever\r\nContent-Type: text/plain; charset=utf-8\r\n"
                + "Content-Length: " + std::to_string(m_answer.size()) + "\r\nConnection: close\r\n\r\n" + m_answer;
        }
        (void)!::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    test::LoopbackListener m_listener;
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
    // Guards the status, the answer and the request list, which the test thread and the server
    // thread share; mutable so that the const requests() can lock it.
    mutable std::mutex m_mutex;
    int m_status = 200;
    std::string m_answer = "thanks";
    std::vector<Request> m_requests;
};

// A plain field has neither file name nor media type, and since the comparison covers both, a
// field sent with one of them fails the test.
FbPart fb_text(std::string name, std::string body)
{
    return { std::move(name), std::nullopt, std::nullopt, std::move(body) };
}

std::string fb_base64(std::string const& text)
{
    return encode_base64(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

class FeedbackCli : public ::testing::Test {
protected:
    // A complete form that the server accepts; `changes` replaces or adds whole top-level fields,
    // so each case names only what differs.
    FbJson args(FbJson changes = FbJson::object()) const
    {
        FbJson form = { { "baseUrl", server.base_url() }, { "apiKey", "fb-key" }, { "anonymous", false },
            { "comment", "" }, { "attachmentPaths", FbJson::array() } };
        form.update(changes);
        return form;
    }

    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // when the path is returned. Binary mode keeps the bytes as given.
    std::string file(std::string const& name, std::string const& bytes) const
    {
        auto const path = home.root() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    test::TempHome home;
    FbServer server;
};

TEST_F(FeedbackCli, TheFormGoesOutInItsOrderWithFileNamesAndMediaTypes)
{
    test::CliSession cli("");
    // 12305 bytes, more than the server's 8192-byte buffer takes in one read. Because 7 is odd, i
    // * 7 runs through all 256 byte values, so zero bytes and line ends have to survive the form
    // too.
    std::string big(3 * 4096 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    // The names cover how the media type is chosen: an extension in capitals counts, while no
    // extension, a name that only starts with a dot and an unknown extension all give
    // application/octet-stream.
    auto const paper = file("Paper.PDF", "%PDF-1.4 tiny");
    auto const shot = file("shot.png", big);
    auto const bare = file("README", "plain");
    auto const hidden = file(".profile", "dot");
    auto const odd = file("data.qvunknown", "?");
    // The address loses its outer spaces and its closing slashes, and the key and version are
    // trimmed. A blank platform is left out, yet a name of one space is sent as it is.
    FbJson const form = args({ { "baseUrl", "  " + server.base_url() + "//  " }, { "apiKey", "  fb-key \n" },
        { "name", " " }, { "email", "ada@example.org" }, { "comment", "Grüße\nline" }, { "appVersion", " 2.0.1 " },
        { "platform", "   " }, { "overallRating", 5 },
        { "attachmentPaths", { paper, shot, bare, hidden, odd } } });
    EXPECT_EQ(cli.ok("submit_feedback", { { "args", form } }),
        (FbJson { { "ok", true }, { "status", 200 }, { "body", "thanks" } }));

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/feedback");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer fb-key");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_FALSE(requests[0].headers.contains("user-agent"));
    EXPECT_FALSE(requests[0].headers.contains("accept-encoding"));
    EXPECT_TRUE(requests[0].header("content-type").starts_with("multipart/form-data; boundary="));
    std::vector<FbPart> const wanted = {
        fb_text("is_anonymous", "0"),
        fb_text("comment_encoding", "base64"),
        fb_text("comment", fb_base64("Grüße\nline")),
        fb_text("name", " "),
        fb_text("email", "ada@example.org"),
        fb_text("app_version", "2.0.1"),
        fb_text("overall_rating", "5"),
        { "attachments[]", "Paper.PDF", "application/pdf", "%PDF-1.4 tiny" },
        { "attachments[]", "shot.png", "image/png", big },
        { "attachments[]", "README", "application/octet-stream", "plain" },
        { "attachments[]", ".profile", "application/octet-stream", "dot" },
        { "attachments[]", "data.qvunknown", "application/octet-stream", "?" },
    };
    EXPECT_EQ(fb_parts(requests[0].header("content-type"), requests[0].body), wanted);
}

TEST_F(FeedbackCli, AnonymousFormsAndRatingsOutOfRangeLeaveTheirPartsOut)
{
    test::CliSession cli("");
    struct Case {
        FbJson changes;
        std::vector<FbPart> wanted;
    };
    // What stays of an anonymous form: the comment goes out even when empty, while name and email
    // are dropped though they were given. Ratings of 0 and 6 lie just outside the range and are
    // left out without an error.
    std::vector<FbPart> const base = { fb_text("is_anonymous", "1"), fb_text("comment_encoding", "base64"),
        fb_text("comment", "") };
    std::vector<Case> const cases = {
        { { { "anonymous", true }, { "name", "Ada" }, { "email", "a@b.c" }, { "overallRating", 0 } }, base },
        { { { "anonymous", true }, { "overallRating", 6 }, { "platform", " linux " } },
            { base[0], base[1], base[2], fb_text("platform", "linux") } },
    };
    for (auto const& c : cases) {
        server.clear_requests();
        auto const answer_line = cli.ok("submit_feedback", { { "args", args(c.changes) } });
        EXPECT_EQ(answer_line["ok"], true);
        auto const requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(fb_parts(requests[0].header("content-type"), requests[0].body), c.wanted) << c.changes.dump();
    }
    // The array form, in the order of the fields.
    server.clear_requests();
    // The fields are told apart by position alone; the nulls fill the places of optional ones and
    // the closing 3 is the rating.
    FbJson const array_form = { server.base_url(), "fb-key", nullptr, nullptr, true, "", FbJson::array(), nullptr, nullptr, 3 };
    EXPECT_EQ(cli.ok("submit_feedback", { { "args", array_form } })["ok"], true);
    ASSERT_EQ(server.requests().size(), 1u);
}

TEST_F(FeedbackCli, AnAnswerOutsideSuccessIsReturnedNotFailed)
{
    server.answer_with(500, "server fell over");
    test::CliSession cli("");
    // A 500 is still a successful command: only `ok` turns false, and the status and text reach
    // the caller.
    EXPECT_EQ(cli.ok("submit_feedback", { { "args", args() } }),
        (FbJson { { "ok", false }, { "status", 500 }, { "body", "server fell over" } }));
}

TEST_F(FeedbackCli, RefusalsSendNothing)
{
    test::CliSession cli("");
    auto const missing = (home.root() / "gone.pdf").string();
    auto const kept = file("kept.txt", "x");
    struct Case {
        FbJson changes;
        std::string error_start;
    };
    // With address and key both blank the address is reported. One unreadable attachment stops the
    // whole form although the other could be read. Plain http is refused for this host, while the
    // other tests use it on loopback. A rating of 300 is refused as an argument, unlike the 6 that
    // is merely left out.
    std::vector<Case> const cases = {
        { { { "baseUrl", "   " }, { "apiKey", "" } }, "missing base url" },
        { { { "baseUrl", "///" } }, "missing base url" },
        { { { "apiKey", " \t " } }, "missing api key" },
        { { { "attachmentPaths", { kept, missing } } }, "failed to read attachment " + missing + ": No such file or directory" },
        { { { "attachmentPaths", { "/proc/self/environ" } } }, "access denied" },
        { { { "attachmentPaths", { (home.root() / "home" / ".ssh" / "id_ed25519").string() } } }, "access denied" },
        { { { "baseUrl", "http://feedback.example.invalid" } }, "the feedback address must use https" },
        { { { "overallRating", 300 } }, "invalid args `args` for command `submit_feedback`" },
        { { { "anonymous", "yes" } }, "invalid args `args` for command `submit_feedback`" },
    };
    for (auto const& c : cases) {
        auto const error = cli.error("submit_feedback", { { "args", args(c.changes) } });
        // Only the start is compared, so a message may go on with more detail.
        EXPECT_TRUE(error.starts_with(c.error_start)) << c.changes.dump() << " gave " << error;
    }
    // Checked once after the loop, since nothing clears the list in between: a request from any of
    // the cases would show here.
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace quorval
