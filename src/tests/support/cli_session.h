// quorval-cli as a page talks to it: one request at a time, each answer
// awaited before the next goes in, and every event and channel message that
// came meanwhile kept in arrival order. For tests whose steps depend on what
// the program did before.
#pragma once

#include "tests/support/cli_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorval::test {

class CliSession {
public:
    /// Starts QV_CLI_PATH with `environment` ("NAME=value ..." or empty) before it,
    /// its standard error going to the file `error_file`. A `wrapper` (a
    /// command that runs the program it is given, such as "unshare -U") is
    /// put before it all.
    explicit CliSession(std::string const& environment, std::string const& error_file = "/dev/null",
        std::string const& wrapper = {})
        : m_child(start_piped("exec " + wrapper + " env " + environment + " " + QV_CLI_PATH + " 2>'" + error_file + "'"))
    {
        EXPECT_GE(m_child.pid, 0) << "quorval-cli did not start";
    }
    ~CliSession() { (void)finish(); }

    /// Ends the program's input, keeps what it still writes until it ends,
    /// and returns its wait status (-1 when it never started or had ended).
    int finish()
    {
        if (m_child.pid < 0)
            return -1;
        ::close(m_child.input);
        // The program ends once its input has ended and its work is done.
        while (read_some(30'000)) {
        }
        ::close(m_child.output);
        int status = 0;
        pid_t const pid = std::exchange(m_child.pid, -1);
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            // Closing its output comes a little before the program's end.
            auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            pid_t ended = 0;
            while (ended == 0 && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ended = ::waitpid(pid, &status, WNOHANG);
            }
            if (ended == 0) {
                ADD_FAILURE() << "quorval-cli did not end after its input ended";
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        return status;
    }
    CliSession(CliSession const&) = delete;
    CliSession& operator=(CliSession const&) = delete;

    /// Sends one request and returns its answer line ({"id", "ok"} or {"id",
    /// "error"}); null when none came within `limit`.
    nlohmann::json request(std::string const& command, nlohmann::json args,
        std::chrono::milliseconds limit = std::chrono::seconds(120))
    {
        auto const id = send(command, std::move(args));
        return id.empty() ? nlohmann::json(nullptr) : answer(id, limit);
    }

    /// The "ok" value of a request that must succeed; a test failure naming
    /// the command when it answered an error instead.
    nlohmann::json ok(std::string const& command, nlohmann::json args = nlohmann::json::object())
    {
        auto const line = request(command, std::move(args));
        EXPECT_TRUE(line.contains("ok")) << command << ": " << line.dump();
        return line.value("ok", nlohmann::json());
    }

    /// The error text of a request that must fail.
    std::string error(std::string const& command, nlohmann::json args)
    {
        auto const line = request(command, std::move(args));
        EXPECT_TRUE(line.contains("error")) << command << ": " << line.dump().substr(0, 300);
        return line.contains("error") && line["error"].is_string() ? line["error"].get<std::string>() : std::string();
    }

    /// Sends one request whose body is raw bytes (given in base64) and
    /// returns its answer line; null when none came within `limit`.
    nlohmann::json request_bytes(std::string const& command, std::string const& base64_body,
        std::chrono::milliseconds limit = std::chrono::seconds(120))
    {
        auto const id = send(command, nullptr, base64_body);
        return id.empty() ? nlohmann::json(nullptr) : answer(id, limit);
    }

    /// Sends one request without waiting for its answer; returns its id
    /// (empty when it could not be sent). A `base64_body` makes the call's
    /// payload those bytes instead of the arguments.
    std::string send(std::string const& command, nlohmann::json args, std::string const& base64_body = {})
    {
        auto const id = "r" + std::to_string(++m_next_id);
        auto request = nlohmann::json { { "id", id }, { "cmd", command }, { "args", std::move(args) } };
        if (!base64_body.empty())
            request["body"] = base64_body;
        auto const line = request.dump() + "\n";
        if (m_child.pid < 0 || !cli_runner_detail::write_all(m_child.input, line))
            return {};
        return id;
    }

    /// The answer line of the request `id` sent before; null when none came
    /// within `limit`.
    nlohmann::json answer(std::string const& id, std::chrono::milliseconds limit = std::chrono::seconds(120))
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto it = m_pending_answers.begin(); it != m_pending_answers.end(); ++it) {
                if ((*it)["id"] == id) {
                    auto answer = std::move(*it);
                    m_pending_answers.erase(it);
                    return answer;
                }
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
                return nullptr;
        }
    }

    /// Reads on until an event named `name` whose payload `wanted` accepts
    /// has come (it stays to be taken); that payload, or null after `limit`.
    template <class Wanted>
    nlohmann::json wait_for_event(std::string const& name, Wanted const& wanted,
        std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        std::size_t looked = 0;
        for (;;) {
            for (; looked < m_others.size(); ++looked) {
                auto const& line = m_others[looked];
                if (line.contains("event") && line["event"] == name && wanted(line["payload"]))
                    return line["payload"];
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
                return nullptr;
        }
    }

    /// Reads on until a message on `channel` that `wanted` accepts has come;
    /// true then, false after `limit`. The messages stay to be taken.
    template <class Wanted>
    bool wait_for_channel(int channel, Wanted const& wanted, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        std::size_t looked = 0;
        for (;;) {
            for (; looked < m_others.size(); ++looked) {
                auto const& line = m_others[looked];
                if (line.contains("channel") && line["channel"] == channel && wanted(line["message"]))
                    return true;
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
                return false;
        }
    }

    /// The messages that came on channel `channel` since the last call, in order.
    std::vector<nlohmann::json> take_channel(int channel)
    {
        std::vector<nlohmann::json> taken;
        std::vector<nlohmann::json> kept;
        for (auto& line : m_others) {
            if (line.contains("channel") && line["channel"] == channel)
                taken.push_back(std::move(line["message"]));
            else
                kept.push_back(std::move(line));
        }
        m_others = std::move(kept);
        return taken;
    }

    /// The payloads of the events named `name` that came since the last call.
    std::vector<nlohmann::json> take_events(std::string const& name)
    {
        std::vector<nlohmann::json> taken;
        std::vector<nlohmann::json> kept;
        for (auto& line : m_others) {
            if (line.contains("event") && line["event"] == name)
                taken.push_back(std::move(line["payload"]));
            else
                kept.push_back(std::move(line));
        }
        m_others = std::move(kept);
        return taken;
    }

    /// The program's process (the shell that started it became it, by exec),
    /// for a test that signals it.
    pid_t pid() const { return m_child.pid; }

private:
    // Reads what is there (waiting up to `limit_ms`) and sorts the complete lines.
    bool read_some(int limit_ms)
    {
        pollfd ready { m_child.output, POLLIN, 0 };
        if (::poll(&ready, 1, limit_ms) <= 0)
            return false;
        char chunk[65536];
        auto const got = ::read(m_child.output, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        m_buffer.append(chunk, static_cast<std::size_t>(got));
        for (auto end = m_buffer.find('\n'); end != std::string::npos; end = m_buffer.find('\n')) {
            auto json = nlohmann::json::parse(m_buffer.substr(0, end), nullptr, false);
            m_buffer.erase(0, end + 1);
            if (json.is_object() && json.contains("id"))
                m_pending_answers.push_back(std::move(json));
            else
                m_others.push_back(std::move(json));
        }
        return true;
    }

    PipedProcess m_child;
    int m_next_id = 0;
    std::string m_buffer;
    std::vector<nlohmann::json> m_pending_answers;
    std::vector<nlohmann::json> m_others;
};

} // namespace quorval::test
