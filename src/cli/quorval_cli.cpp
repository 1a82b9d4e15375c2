// quorval-cli: runs commands through the real dispatcher and start-up on the
// in-memory shell, one JSON request per input line, so tests in any language
// and scripts can drive the back end from outside.
//
// In:  {"id": any, "cmd": "<name>", "args": {...} | null, "label": "main",
//       "body": "<base64>", "headers": {...}}
// Out: {"id": ..., "ok": ...} | {"id": ..., "error": ...}; bytes in an answer,
//      event or message come as {"base64": "<bytes>"}
//      {"event": "<name>", "target": "<label>" | null, "payload": ...}
//      {"channel": N, "message": ...}
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/json_record.h"
#include "base/json_value.h"
#include "base/json_write.h"
#include "shell/memory_shell.h"
#include "exit_signals.h"
#include "startup.h"

namespace {

using quorval::Json;
namespace shell = quorval::shell;

class Output {
public:
    void line(Json const& value)
    {
        auto text = quorval::json::to_compact(value);
        std::lock_guard lock(m_mutex);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex m_mutex;
};

class Outstanding {
public:
    void add()
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
    }
    void done()
    {
        std::lock_guard lock(m_mutex);
        --m_count;
        m_cv.notify_all();
    }
    void wait_all()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

// The longest request line read; a longer one is answered with an error and
// skipped, so one runaway line cannot exhaust memory.
constexpr std::size_t kMaxLineBytes = 256u << 20;

// JSON has no bytes, so a binary value (a file's raw contents) is written as
// {"base64": "<the bytes in base64>"}, at any depth.
Json with_bytes_as_base64(Json value)
{
    if (value.is_binary()) {
        auto const& bytes = value.get_binary();
        return Json { { "base64", quorval::encode_base64({ bytes.data(), bytes.size() }) } };
    }
    if (value.is_structured()) {
        for (auto& item : value)
            item = with_bytes_as_base64(std::move(item));
    }
    return value;
}

// The end of the string token that starts at `at` (just past its closing
// quote), or the end of the text.
std::size_t string_end(std::string_view text, std::size_t at)
{
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

// The id of a request line that is not valid JSON, when the broken line
// still holds a top-level "id" member whose value reads on its own.
Json recover_id(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r";
    int depth = 0;
    bool expect_key = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '"') {
            auto const end = string_end(text, i);
            auto const colon = text.find_first_not_of(kSpace, end);
            if (depth == 1 && expect_key && text.substr(i, end - i) == "\"id\"" && colon != std::string_view::npos
                && text[colon] == ':') {
                auto const start = std::min(text.size(), colon + 1);
                auto value_end = start;
                while (value_end < text.size() && text[value_end] != ',' && text[value_end] != '}')
                    value_end = text[value_end] == '"' ? string_end(text, value_end) : value_end + 1;
                auto value = quorval::json::parse(text.substr(start, value_end - start));
                if (value && (value->is_string() || value->is_number() || value->is_null()))
                    return std::move(*value);
                return nullptr;
            }
            i = end - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
            expect_key = c == '{' && depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (depth == 1 && c == ',') {
            expect_key = true;
        } else if (depth == 1 && c == ':') {
            expect_key = false;
        }
    }
    return nullptr;
}

// Reads standard input a line at a time, keeping at most kMaxLineBytes of a
// line: the rest of a longer one is read and dropped.
class LineReader {
public:
    struct Line {
        std::string text;
        bool too_long = false;
    };

    /// `stop_fd` becoming readable ends the input as end of file would, so the
    /// reader can be stopped without closing standard input.
    LineReader(std::FILE* in, int stop_fd)
        : m_in(in)
        , m_stop_fd(stop_fd)
    {
    }

    /// True once the input ended because the reader was stopped.
    bool stopped() const { return m_stopped; }

    std::optional<Line> next()
    {
        Line line;
        bool any = false;
        for (;;) {
            if (m_at == m_end && !fill())
                return any ? std::optional<Line>(std::move(line)) : std::nullopt;
            any = true;
            auto const* start = m_buffer.data() + m_at;
            auto const* newline = static_cast<char const*>(std::memchr(start, '\n', m_end - m_at));
            std::size_t const length = newline ? static_cast<std::size_t>(newline - start) : m_end - m_at;
            if (!line.too_long) {
                if (line.text.size() + length > kMaxLineBytes) {
                    line.too_long = true;
                    line.text = std::string();
                } else {
                    line.text.append(start, length);
                }
            }
            m_at += length;
            if (newline) {
                ++m_at;
                return line;
            }
        }
    }

private:
    // Takes what the pipe holds rather than waiting for a full buffer, so a
    // caller that writes one line and waits for its answer gets it.
    bool fill()
    {
        m_at = 0;
        m_end = 0;
        for (;;) {
            pollfd ready[2] = { { ::fileno(m_in), POLLIN, 0 }, { m_stop_fd, POLLIN, 0 } };
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if ((ready[1].revents & POLLIN) != 0) {
                m_stopped = true;
                return false;
            }
            auto const got = ::read(::fileno(m_in), m_buffer.data(), m_buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            m_end = static_cast<std::size_t>(got);
            return true;
        }
    }

    std::FILE* m_in;
    int m_stop_fd;
    bool m_stopped = false;
    std::array<char, 64 * 1024> m_buffer {};
    std::size_t m_at = 0;
    std::size_t m_end = 0;
};

void reply_error(Output& out, Json const& id, std::string message)
{
    out.line(Json { { "id", id }, { "error", std::move(message) } });
}

void handle_line(std::string const& text, shell::MemoryShell& app, Output& out, Outstanding& outstanding)
{
    // The same reader as the shell's bridge, so payloads behave alike
    // (a key given twice included).
    auto parsed = quorval::json::parse(text);
    if (!parsed.has_value()) {
        reply_error(out, recover_id(text), "the line is not valid JSON: " + parsed.error());
        return;
    }
    Json request = std::move(parsed).value();
    if (!request.is_object()) {
        reply_error(out, nullptr, "each input line must be one JSON object");
        return;
    }
    auto member = [&request](std::string_view key) { return quorval::json::find_member(request, key); };
    Json const id = member("id") ? *member("id") : Json(nullptr);
    auto const* cmd = member("cmd");
    if (cmd == nullptr || !cmd->is_string()) {
        reply_error(out, id, "the request has no \"cmd\" text");
        return;
    }
    auto const* label_value = member("label");
    std::string const label = label_value && label_value->is_string() ? label_value->get<std::string>() : std::string("main");
    shell::Payload payload = Json::object();
    auto const* body = member("body");
    auto const* args = member("args");
    if (body && body->is_string()) {
        auto bytes = quorval::decode_base64_strict(body->get<std::string>());
        if (!bytes) {
            reply_error(out, id, "\"body\" is not base64: " + bytes.error());
            return;
        }
        payload = shell::Bytes(bytes->begin(), bytes->end());
    } else if (args && !args->is_null()) {
        payload = *args;
    }
    shell::Headers headers;
    if (auto const* given = member("headers"); given && given->is_object()) {
        for (auto const& [name, value] : given->items()) {
            if (value.is_string())
                headers.emplace_back(name, value.get<std::string>());
        }
    }
    outstanding.add();
    // Task commands may answer in any order; each answer is written when it comes.
    app.invoke(label, cmd->get<std::string>(), std::move(payload), std::move(headers),
        [id, &out, &outstanding](bool ok, Json value) {
            out.line(Json { { "id", id }, { ok ? "ok" : "error", with_bytes_as_base64(std::move(value)) } });
            outstanding.done();
        });
}

} // namespace

int main(int argc, char** argv)
{
    shell::MemoryShell app(std::vector<std::string>(argv + 1, argv + argc));
    // Static: detached threads may still write while main returns.
    static Output out;
    static Outstanding outstanding;
    app.set_observer(shell::MemoryShell::Observer {
        .on_event = [](shell::EmittedEvent const& e) {
            out.line(Json { { "event", e.event }, { "target", quorval::json::value_or_null(e.target) },
                { "payload", with_bytes_as_base64(e.payload) } });
        },
        .on_channel_message = [](shell::ChannelMessage const& m) {
            out.line(Json { { "channel", m.id }, { "message", with_bytes_as_base64(m.message) } });
        },
    });

    auto const signals = quorval::exit_on_signals(app);

    // Owns the stdin reader: at exit it is woken through the eventfd and
    // joined, before the shell it feeds goes.
    struct StdinReader {
        int stop_fd = ::eventfd(0, EFD_CLOEXEC);
        std::thread thread;
        ~StdinReader()
        {
            std::uint64_t const one = 1;
            (void)!::write(stop_fd, &one, sizeof one);
            if (thread.joinable())
                thread.join();
            ::close(stop_fd);
        }
    } reader;
    reader.thread = std::thread([&app, stop_fd = reader.stop_fd] {
        LineReader lines(stdin, stop_fd);
        while (auto line = lines.next()) {
            if (line->too_long) {
                reply_error(out, nullptr,
                    fmt::format("the line is longer than {} bytes (256 MiB) and was not read", kMaxLineBytes));
                continue;
            }
            if (line->text.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            handle_line(line->text, app, out, outstanding);
        }
        // Stopped at exit: the shell no longer runs the requests still out.
        if (lines.stopped())
            return;
        outstanding.wait_all();
        app.request_exit(0);
    });

    return quorval::run(
        app, quorval::ConsoleStream::Stderr, quorval::WarmCaches::No, quorval::FixedPorts::WhenAsked);
}
