// quorval-cli: runs commands through the real dispatcher and start-up on the
// in-memory shell, one JSON request per input line, so tests in any language
// and scripts can drive the back end from outside.
//
// In:  {"id": any, "cmd": "<name>", "args": {...} | null, "label": "main",
//       "body": "<base64>", "headers": {...}}
// Out: {"id": ..., "ok": ...} | {"id": ..., "error": ...}
//      {"event": "<name>", "target": "<label>" | null, "payload": ...}
//      {"channel": N, "message": ...}
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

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

std::optional<shell::Bytes> decode_base64(std::string_view text)
{
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    shell::Bytes out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=')
            break;
        auto const pos = kAlphabet.find(c);
        if (pos == std::string_view::npos)
            return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

void reply_error(Output& out, Json const& id, std::string message)
{
    out.line(Json { { "id", id }, { "error", std::move(message) } });
}

void handle_line(std::string const& text, shell::MemoryShell& app, Output& out, Outstanding& outstanding)
{
    // The same reader as the shell's bridge, so payloads behave alike
    // (a key given twice included).
    auto parsed = quorval::json::parse(text);
    Json request = parsed.has_value() ? std::move(parsed).value() : Json();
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
        auto bytes = decode_base64(body->get<std::string>());
        if (!bytes) {
            reply_error(out, id, "\"body\" is not base64");
            return;
        }
        payload = std::move(*bytes);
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
            out.line(Json { { "id", id }, { ok ? "ok" : "error", std::move(value) } });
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
            out.line(Json { { "event", e.event }, { "target", quorval::json::value_or_null(e.target) }, { "payload", e.payload } });
        },
        .on_channel_message = [](shell::ChannelMessage const& m) {
            out.line(Json { { "channel", m.id }, { "message", m.message } });
        },
    });

    quorval::exit_on_signals(app);

    std::thread reader([&] {
        std::string text;
        while (std::getline(std::cin, text)) {
            if (text.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            handle_line(text, app, out, outstanding);
        }
        outstanding.wait_all();
        app.request_exit(0);
    });
    reader.detach();

    return quorval::run(app, quorval::ConsoleStream::Stderr);
}
