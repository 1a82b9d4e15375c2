// Key pairs and signatures made by the minisign command-line tool, for tests
// of the program's own minisign reader and of the updater: the tool is the
// maker and the oracle, so the reader is checked against files it did not
// write itself.
#pragma once

#include "base/base64.h"
#include "base/process_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace quorval::test {

enum class MinisignForm : bool { Prehashed, Legacy };

inline std::string minisign_read_text(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Runs the tool; the test fails when it does not exit with 0.
inline bool minisign_run(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), "minisign");
    ProcessRequest request;
    request.argv = std::move(argv);
    auto const ran = run_process(request);
    if (!ran || ran->exit_code != 0) {
        ADD_FAILURE() << "minisign failed: " << (ran ? ran->err : ran.error().message);
        return false;
    }
    return true;
}

/// An unencrypted key pair in `folder`, as `<name>.pub` and `<name>.sec`.
struct MinisignKeys {
    std::filesystem::path pub;
    std::filesystem::path sec;

    static MinisignKeys make(std::filesystem::path const& folder, std::string const& name)
    {
        MinisignKeys keys { folder / (name + ".pub"), folder / (name + ".sec") };
        (void)minisign_run({ "-G", "-W", "-f", "-p", keys.pub.string(), "-s", keys.sec.string() });
        return keys;
    }
    /// The .pub file as it is on disk.
    std::string pub_file() const { return minisign_read_text(pub); }
    /// The .pub file in base64, one line: the program's key setting.
    std::string pub_base64() const
    {
        auto const text = pub_file();
        return encode_base64(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
    }
    /// The .minisig text of `file`.
    std::string sign(std::filesystem::path const& file, MinisignForm form = MinisignForm::Prehashed,
        std::string const& trusted_comment = "release") const
    {
        auto const signature = std::filesystem::path(file.string() + ".minisig");
        std::vector<std::string> argv { "-S", "-s", sec.string(), "-m", file.string(), "-x", signature.string(), "-t",
            trusted_comment };
        if (form == MinisignForm::Legacy)
            argv.push_back("-l");
        (void)minisign_run(std::move(argv));
        return minisign_read_text(signature);
    }
    /// Whether the tool itself accepts `signature_text` for `file`.
    bool tool_verifies(std::filesystem::path const& file, std::string const& signature_text) const
    {
        auto const signature = std::filesystem::path(file.string() + ".oracle.minisig");
        std::ofstream(signature, std::ios::binary) << signature_text;
        ProcessRequest request;
        request.argv = { "minisign", "-V", "-q", "-p", pub.string(), "-m", file.string(), "-x", signature.string() };
        auto const ran = run_process(request);
        return ran && ran->exit_code == 0;
    }
};

/// The base64 of a .minisig text, as an update manifest carries it.
inline std::string minisign_signature_base64(std::string_view signature_text)
{
    return encode_base64(std::span(reinterpret_cast<std::uint8_t const*>(signature_text.data()), signature_text.size()));
}

} // namespace quorval::test
