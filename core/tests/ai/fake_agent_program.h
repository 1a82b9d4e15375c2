// A stand-in for an agent program in the tests of its provider: a /bin/sh
// script on the search path of the environment the provider is given, which
// writes down its arguments, chosen variables, working folder, the files
// there with their rights, and its standard input, then runs the test's own
// lines (as a rule replaying output recorded from the real program).
#pragma once

#include "ai/chat_turn.h"
#include "base/env.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::testing {

class FakeAgentProgram {
public:
    FakeAgentProgram()
    {
        std::filesystem::create_directories(m_runtime);
        std::filesystem::permissions(m_runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        std::filesystem::create_directories(m_bin);
        std::filesystem::create_directories(m_out);
    }

    /// Writes the program `name` in the search path's folder; it records
    /// `variables` (unset ones as "<name>=unset") and then runs `body`.
    std::filesystem::path install(std::string_view name, std::vector<std::string> const& variables, std::string_view body)
    {
        std::string script = "#!/bin/sh\nOUT='" + m_out.string() + "'\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT/args\"\n"
            ": > \"$OUT/env\"\n";
        for (auto const& variable : variables)
            script += "printf '%s\\n' \"" + variable + "=${" + variable + "-unset}\" >> \"$OUT/env\"\n";
        script += "pwd > \"$OUT/cwd\"\n"
                  "stat -c '%a %n' . * > \"$OUT/files\" 2>/dev/null\n";
        script += std::string(body) + "\n";
        auto const path = m_bin / name;
        test::write_text(path, script);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        return path;
    }

    /// The search path ends in the programs' folder; run folders go below
    /// the test's own runtime folder.
    EnvLookup env() const
    {
        return fixed_environment({ { "XDG_RUNTIME_DIR", m_runtime.string() }, { "PATH", m_bin.string() } });
    }

    std::filesystem::path const& bin() const { return m_bin; }
    std::filesystem::path const& out() const { return m_out; }
    /// What the program wrote to `file` of the output folder ("args",
    /// "env", "cwd", "files", or the script's own).
    std::string recorded(std::string_view file) const { return test::read_text(m_out / file); }
    std::vector<std::string> recorded_lines(std::string_view file) const
    {
        std::vector<std::string> lines;
        std::istringstream stream(recorded(file));
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        return lines;
    }

private:
    test::TempFolder m_folder;
    std::filesystem::path m_runtime = m_folder.path() / "run";
    std::filesystem::path m_bin = m_folder.path() / "bin";
    std::filesystem::path m_out = m_folder.path() / "out";
};

/// A shell here-document that prints `lines` exactly.
inline std::string replay(std::vector<std::string> const& lines)
{
    std::string text = "cat <<'QV_REPLAY_END'\n";
    for (auto const& line : lines)
        text += line + "\n";
    return text + "QV_REPLAY_END";
}

/// The messages of a turn, as the window receives them.
struct TurnRecorder {
    std::vector<Json> messages;
    ai::ChatEventSink sink()
    {
        return [this](Json const& message) { messages.push_back(message); };
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (auto const& message : messages)
            out.push_back(message.dump());
        return out;
    }
};

} // namespace quorval::testing
