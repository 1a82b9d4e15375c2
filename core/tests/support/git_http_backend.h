// A loopback git host for tests: an HTTP server on 127.0.0.1 and a free port
// that serves the bare repositories under one folder through git's own CGI
// program, git-http-backend, so clones, fetches and pushes speak git's real
// smart-HTTP protocol end to end. Every request is recorded (method, path,
// headers), so a test can see what git sent, such as its Authorization
// header; paths can be refused with a status of the test's choosing.
//
// It also takes pushes the way the account's site does behind the push
// relay: chunks POSTed as a one-part form to "<repo>/uploads/<id>?offset=<n>"
// are put together per upload id, and a receive-pack request with
// "?upload=<id>&size=<n>" and an empty body runs git on those bytes.
//
//     test::GitHttpBackend host(folder / "served");
//     host.create_repository("notes.git");
//     run_git(context, folder.path(), { "clone", host.url("notes.git"), "mine" }, ...);
//     host.requests() ... .header("Authorization")
#pragma once

#include "base/process_runner.h"
#include "support/fake_http_server.h"
#include "support/test_git.h"

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::test {

class GitHttpBackend {
public:
    /// Where Debian installs git's CGI program.
    static constexpr char const* kBackendProgram = "/usr/lib/git-core/git-http-backend";

    struct Request {
        std::string method;
        std::string path;
        std::string query;        // As sent, without "?".
        httplib::Headers headers; // Names compared without regard to case.
        std::size_t body_size = 0;

        std::string header(std::string const& name) const
        {
            auto const it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    /// Whether git's CGI program is installed; tests skip without it.
    static bool available()
    {
        std::error_code ignored;
        return std::filesystem::is_regular_file(kBackendProgram, ignored);
    }

    /// Serves the bare repositories below `project_root` (made when missing)
    /// at "/<path below the root>".
    explicit GitHttpBackend(std::filesystem::path project_root) : m_root(std::move(project_root))
    {
        std::filesystem::create_directories(m_root);
        // Repositories sit at any path, so every GET and POST is the host's.
        auto serve = [this](httplib::Request const& request, httplib::Response& response) {
            handle(request, response);
        };
        m_server.route_prefix("GET", "/", serve);
        m_server.route_prefix("POST", "/", serve);
    }
    GitHttpBackend(GitHttpBackend const&) = delete;
    GitHttpBackend& operator=(GitHttpBackend const&) = delete;

    int port() const { return m_server.port(); }
    /// "http://127.0.0.1:<port>", without a trailing slash.
    std::string base_url() const { return m_server.base_url(); }
    /// The address of the repository at `repo` below the root.
    std::string url(std::string_view repo) const { return base_url() + "/" + std::string(repo); }
    std::filesystem::path const& root() const { return m_root; }

    /// Makes an empty bare repository `name` below the root, whose unborn
    /// branch is main, and lets it take pushes. Throws when git fails.
    void create_repository(std::string const& name)
    {
        run_git_here({ "git", "init", "-q", "--bare", "-b", "main", (m_root / name).string() });
        allow_push(m_root / name);
    }

    /// Lets the CGI take pushes into the bare repository at `bare`, whatever
    /// the request's user.
    void allow_push(std::filesystem::path const& bare)
    {
        run_git_here({ "git", "--git-dir", bare.string(), "config", "http.receivepack", "true" });
    }

    /// Answers every request whose path begins with `path_prefix` with
    /// `status` and the text `message` (git shows it after "remote: "),
    /// without running git.
    void refuse(std::string path_prefix, int status, std::string message = "refused")
    {
        std::lock_guard lock(m_mutex);
        m_refusals.push_back({ std::move(path_prefix), status, std::move(message) });
    }

    /// Every request seen so far, in arrival order.
    std::vector<Request> requests() const
    {
        std::vector<Request> out;
        for (auto& seen : m_server.requests()) {
            out.push_back({ std::move(seen.method), std::move(seen.path), std::move(seen.query),
                std::move(seen.headers), seen.body.size() });
        }
        return out;
    }

    /// Answers the upload chunk that starts at byte `offset` with `status`
    /// (and stores nothing), every time it is sent.
    void refuse_chunk_at(std::uint64_t offset, int status, std::string message = "chunk refused")
    {
        std::lock_guard lock(m_mutex);
        m_chunk_refusals.push_back({ std::to_string(offset), status, std::move(message) });
    }

    /// The bytes an upload has put together so far; empty for an unknown id.
    std::string upload_bytes(std::string const& upload_id) const
    {
        std::lock_guard lock(m_mutex);
        auto const it = m_uploads.find(upload_id);
        return it == m_uploads.end() ? std::string() : it->second;
    }

private:
    using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Refusal {
        std::string path_prefix;
        int status = 0;
        std::string message;
    };

    // The CGI and the set-up commands read no configuration but the
    // repository's own and the upkeep switches: the user's files must not
    // change what the host does, and a push it takes starts no gc.
    EnvChanges isolated_env() const
    {
        EnvChanges env { { "GIT_CONFIG_NOSYSTEM", "1" }, { "GIT_CONFIG_GLOBAL", "/dev/null" },
            { "HOME", m_root.string() }, { "GIT_CONFIG_PARAMETERS", std::nullopt }, { "GIT_DIR", std::nullopt } };
        for (auto& setting : no_git_upkeep_env())
            env.push_back(std::move(setting));
        return env;
    }

    void run_git_here(std::vector<std::string> argv) const
    {
        ProcessRequest request;
        request.argv = std::move(argv);
        request.env = isolated_env();
        request.limit = std::chrono::seconds(30);
        auto const ran = run_process(request);
        if (!ran || ran->exit_code != 0)
            throw std::runtime_error("git HTTP host set-up failed: " + (ran ? ran->err : ran.error().message));
    }

    void handle(httplib::Request const& request, httplib::Response& response)
    {
        std::optional<Refusal> refused;
        {
            std::lock_guard lock(m_mutex);
            for (auto const& refusal : m_refusals) {
                if (request.path.starts_with(refusal.path_prefix)) {
                    refused = refusal;
                    break;
                }
            }
        }
        if (refused) {
            response.status = refused->status;
            response.set_content(refused->message + "\n", "text/plain");
            return;
        }
        if (request.method == "POST" && is_chunk_path(request.path)) {
            store_chunk(request, response);
            return;
        }
        if (request.method == "POST" && request.has_param("upload")) {
            run_uploaded_push(request, response);
            return;
        }
        run_backend(request, response);
    }

    // ".../uploads/<id>": the last segment is the upload id.
    static bool is_chunk_path(std::string const& path)
    {
        auto const slash = path.rfind('/');
        return slash != std::string::npos && slash >= 8 && path.compare(slash - 8, 8, "/uploads") == 0;
    }

    void store_chunk(httplib::Request const& request, httplib::Response& response)
    {
        auto const id = request.path.substr(request.path.rfind('/') + 1);
        auto const offset = request.get_param_value("offset");
        std::lock_guard lock(m_mutex);
        for (auto const& refusal : m_chunk_refusals) {
            if (refusal.path_prefix == offset) {
                response.status = refusal.status;
                response.set_content(refusal.message, "text/plain");
                return;
            }
        }
        if (!request.has_file("file")) {
            response.status = 400;
            response.set_content("no file part", "text/plain");
            return;
        }
        auto& stored = m_uploads[id];
        // A chunk must continue the upload where it stands; the site says
        // how far that is, as the chunk protocol's 409 does.
        if (offset != std::to_string(stored.size())) {
            response.status = 409;
            response.set_content("{\"size\": " + std::to_string(stored.size()) + "}", "application/json");
            return;
        }
        stored += request.get_file_value("file").content;
        response.status = 200;
    }

    void run_uploaded_push(httplib::Request const& request, httplib::Response& response) const
    {
        httplib::Request assembled = request;
        {
            std::lock_guard lock(m_mutex);
            auto const it = m_uploads.find(request.get_param_value("upload"));
            if (it == m_uploads.end() || std::to_string(it->second.size()) != request.get_param_value("size")) {
                response.status = 400;
                response.set_content("upload unknown or of another size", "text/plain");
                return;
            }
            assembled.body = it->second;
        }
        assembled.target = request.path;
        run_backend(assembled, response);
    }

    void run_backend(httplib::Request const& request, httplib::Response& response) const
    {
        auto const query = request.target.find('?') == std::string::npos
            ? std::string()
            : request.target.substr(request.target.find('?') + 1);
        ProcessRequest cgi;
        cgi.argv = { kBackendProgram };
        cgi.search_path = false;
        cgi.limit = std::chrono::seconds(120);
        cgi.env = isolated_env();
        auto set = [&cgi](std::string name, std::string value) {
            cgi.env.emplace_back(std::move(name), std::move(value));
        };
        set("GIT_PROJECT_ROOT", m_root.string());
        set("GIT_HTTP_EXPORT_ALL", "1");
        set("GATEWAY_INTERFACE", "CGI/1.1");
        set("REQUEST_METHOD", request.method);
        set("PATH_INFO", request.path);
        set("QUERY_STRING", query);
        set("REMOTE_ADDR", request.remote_addr.empty() ? std::string("127.0.0.1") : request.remote_addr);
        // A web server names the user only once it has authenticated one.
        if (request.has_header("Authorization"))
            set("REMOTE_USER", "tester");
        else
            cgi.env.emplace_back("REMOTE_USER", std::nullopt);
        if (request.method == "POST") {
            set("CONTENT_TYPE", request.get_header_value("Content-Type"));
            set("CONTENT_LENGTH", std::to_string(request.body.size()));
        }
        for (auto const& [name, value] : request.headers) {
            if (iequals(name, "Content-Type") || iequals(name, "Content-Length") || iequals(name, "Authorization"))
                continue;
            // cpp-httplib built with zlib hands the body over already
            // inflated; the CGI is told about gzip only when the bytes still
            // are gzip, and then inflates them itself.
            if (iequals(name, "Content-Encoding") && !is_gzip(request.body))
                continue;
            set("HTTP_" + cgi_name(name), value);
        }
        cgi.input = request.body;
        auto const ran = run_process(cgi);
        if (!ran || ran->exit_code != 0) {
            response.status = 500;
            response.set_content(ran ? ran->err : ran.error().message, "text/plain");
            return;
        }
        answer_from_cgi(ran->out, response);
    }

    // The CGI writes header lines ("Status: 403 Forbidden", "Content-Type:
    // ..."), a blank line, then the body.
    static void answer_from_cgi(std::string const& out, httplib::Response& response)
    {
        std::size_t at = 0;
        std::string content_type = "application/octet-stream";
        response.status = 200;
        while (at < out.size()) {
            auto end = out.find('\n', at);
            if (end == std::string::npos)
                end = out.size();
            auto line = std::string_view(out).substr(at, end - at);
            at = end + 1;
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (line.empty())
                break;
            auto const colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            auto const name = std::string(line.substr(0, colon));
            auto value = line.substr(colon + 1);
            while (value.starts_with(' '))
                value.remove_prefix(1);
            if (iequals(name, "Status"))
                response.status = std::stoi(std::string(value.substr(0, value.find(' '))));
            else if (iequals(name, "Content-Type"))
                content_type = value;
            else if (!iequals(name, "Content-Length"))
                response.set_header(name.c_str(), std::string(value));
        }
        response.set_content(at < out.size() ? out.substr(at) : std::string(), content_type.c_str());
    }

    static bool iequals(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (ascii_upper(a[i]) != ascii_upper(b[i]))
                return false;
        }
        return true;
    }

    static char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

    // "Git-Protocol" becomes "GIT_PROTOCOL", as CGI names request headers.
    static std::string cgi_name(std::string_view header)
    {
        std::string name;
        for (char const c : header)
            name += c == '-' ? '_' : ascii_upper(c);
        return name;
    }

    static bool is_gzip(std::string_view body) { return body.starts_with("\x1f\x8b"); }

    std::filesystem::path m_root;
    mutable std::mutex m_mutex;
    std::vector<Refusal> m_refusals;
    std::vector<Refusal> m_chunk_refusals; // path_prefix holds the refused offset.
    std::map<std::string, std::string> m_uploads;
    // Last, so that it stops before the state its handlers use goes.
    testing::FakeHttpServer m_server;
};

} // namespace quorval::test
