// A test home with a private key in ~/.ssh and a shell start-up file, for
// walking a command of quorval-cli over data that names a path: snapshots of
// a tree (links not followed) to show nothing changed, a scan for the key's
// bytes, and one run of the program with a loopback server standing in for
// every outside service.
#pragma once

#include "tests/support/cli_runner.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::test::hostile {

using HostileJson = nlohmann::json;

inline constexpr std::string_view kSecretLine = "qv-hostile-secret-line-5e21d0";
// Put in the program's environment, so a copy of /proc/self/environ shows.
inline constexpr std::string_view kEnvironMark = "qv-hostile-environ-8b47c1";

// Plain base64 without line breaks, as a data: address embeds a file.
inline std::string hostile_base64(std::string_view bytes)
{
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned const a = static_cast<unsigned char>(bytes[i]);
        unsigned const b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        unsigned const c = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
        unsigned const group = (a << 16) | (b << 8) | c;
        text += kDigits[(group >> 18) & 63];
        text += kDigits[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return text;
}

// One test home with a key in .ssh, a start-up file, a universe and a
// loopback server standing in for every outside service.
struct HostileScene {
    quorval::test::TempHome home;
    std::filesystem::path const universe = home.root() / "Universe";
    std::filesystem::path const home_dir = home.root() / "home";
    std::filesystem::path const secret = home_dir / ".ssh" / "id_rsa";
    std::filesystem::path const bashrc = home_dir / ".bashrc";
    std::string const secret_text
        = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(kSecretLine) + "\n-----END OPENSSH PRIVATE KEY-----\n";
    quorval::testing::FakeHttpServer site;

    HostileScene()
    {
        std::filesystem::create_directories(universe);
        quorval::test::write_text(secret, secret_text);
        std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        quorval::test::write_text(bashrc, "export PATH=\"$HOME/bin:$PATH\"\n");
    }

    // Whether `bytes` hold the key, as text or embedded as a data: address,
    // or the program's environment.
    bool leaks(std::string_view bytes) const
    {
        return bytes.find(kSecretLine) != std::string_view::npos
            || bytes.find(hostile_base64(secret_text)) != std::string_view::npos
            || bytes.find(kEnvironMark) != std::string_view::npos;
    }
};

// Each entry below `root` (links not followed), by relative path, described by
// mode, and link target or modification time and a hash of the bytes. Top-level entries
// named in `skipped` are left out.
inline std::map<std::string, std::string> hostile_snapshot(std::filesystem::path const& root,
    std::set<std::string> const& skipped)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Lexically: fs::relative would follow a link and name its target instead.
        auto const relative = it->path().lexically_relative(root).generic_string();
        if (it.depth() == 0 && skipped.contains(relative)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) {
            ADD_FAILURE() << relative << " could not be read";
            continue;
        }
        auto description = std::to_string(info.st_mode) + " ";
        if (S_ISLNK(info.st_mode))
            description += "link " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(info.st_mode))
            description += std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " "
                + std::to_string(std::hash<std::string> {}(quorval::test::read_text(it->path())));
        entries[relative] = std::move(description);
    }
    return entries;
}

// Every regular file under `root` is free of the key's bytes and the
// environment's; a link there leads nowhere outside it, but for the links the
// fixture laid itself (relative paths in `laid`).
inline void expect_tree_clean(HostileScene const& scene, std::filesystem::path const& root,
    std::set<std::string> const& laid = {})
{
    namespace fs = std::filesystem;
    auto const inside = fs::canonical(root);
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        auto const relative = entry.path().lexically_relative(root).generic_string();
        SCOPED_TRACE(relative);
        if (entry.is_symlink()) {
            if (laid.contains(relative))
                continue;
            std::error_code error;
            auto const target = fs::canonical(entry.path(), error);
            EXPECT_TRUE(error || target.string().starts_with(inside.string() + "/"))
                << "a link in " << root.filename() << " leads to " << target;
            continue;
        }
        if (!entry.is_regular_file())
            continue;
        EXPECT_FALSE(scene.leaks(quorval::test::read_text(entry.path())))
            << "the private key or the program's environment was copied in";
    }
}

// Whether some regular file under `root` holds `text`.
inline bool hostile_tree_holds(std::filesystem::path const& root, std::string_view text)
{
    for (auto const& [path, bytes] : quorval::test::read_tree(root)) {
        if (bytes.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Every outside service on the scene's loopback server.
inline std::string hostile_environment(HostileScene const& scene)
{
    HostileJson urls = HostileJson::object();
    for (std::size_t i = 0; i < quorval::net::kServiceCount; ++i)
        urls[std::string(quorval::net::service_name(static_cast<quorval::net::Service>(i)))] = scene.site.base_url();
    return "QUORVAL_IMPORT_SERVER_PORT=0 QV_HOSTILE_MARK=" + std::string(kEnvironMark) + " QUORVAL_SERVICE_URLS='"
        + urls.dump() + "'";
}

// The answers to `args`, sent as requests 1, 2, ... of `command`, in that
// order, with `extra_environment` ("NAME=value ...") added to the scene's.
inline std::vector<HostileJson> hostile_run(HostileScene const& scene, std::string const& command,
    std::vector<HostileJson> const& args, std::string const& extra_environment = "")
{
    quorval::test::TempFolder talk("quorval-hostile-talk");
    auto const in = talk / "in.jsonl";
    auto const out = talk / "out.jsonl";
    {
        std::ofstream input(in);
        for (std::size_t i = 0; i < args.size(); ++i)
            input << HostileJson { { "id", i + 1 }, { "cmd", command }, { "args", args[i] } }.dump() << "\n";
    }
    int const status = quorval::test::run_cli_in_universes(
        hostile_environment(scene) + " " + extra_environment, { scene.universe.string() }, in, out);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<HostileJson> answers(args.size());
    std::istringstream text(quorval::test::read_text(out));
    for (std::string line; std::getline(text, line);) {
        auto json = HostileJson::parse(line, nullptr, false);
        if (json.is_object() && json.contains("id") && json["id"].is_number_unsigned()) {
            auto const id = json["id"].get<std::size_t>();
            if (id >= 1 && id <= answers.size())
                answers[id - 1] = std::move(json);
        }
    }
    return answers;
}

// No start-up location of the desktop was written.
inline void expect_no_autostart(HostileScene const& scene)
{
    EXPECT_FALSE(std::filesystem::exists(scene.home_dir / ".config" / "autostart"));
    EXPECT_FALSE(std::filesystem::exists(scene.home.config() / "autostart"));
}

} // namespace quorval::test::hostile
