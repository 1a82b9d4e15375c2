// What git prints for the git panel's status: the porcelain text with its
// branch line and the error text, read both as a top-folder check and as a
// status run. The input is split at its first NUL byte into standard output
// and standard error; the byte before that picks the exit code. Properties:
// the message always writes as JSON, "no repository" only ever comes with a
// failed run, and a top-folder check refuses with exactly one reason. The
// whole input is also read as porcelain entries, line form and NUL form:
// no more entries than lines, and every path valid UTF-8, taken from the text
// when that is ASCII; the NUL form's summary counts no more entries than
// pieces and names untracked folders as the listing does.
#include "fuzz_target.h"

#include "git/git_runner.h"
#include "git/porcelain.h"
#include "git/status.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::git;
    using quorval::fuzz::check;
    std::string_view text(reinterpret_cast<char const*>(data), size);

    auto const lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    check(count_porcelain_entries(text) <= lines, "no more entries than lines");
    auto const pieces = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0')) + 1;
    auto const paths = porcelain_z_paths(text);
    // Bytes that are not ASCII may be cut inside a character, where the
    // reader puts a replacement character.
    bool const ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    check(paths.size() <= pieces, "no more paths than NUL-separated pieces");
    for (auto const& path : paths) {
        check(quorval::is_valid_utf8(path), "a path is valid UTF-8");
        check(!ascii || text.find(path) != std::string_view::npos, "a path of ASCII text comes from the text");
    }

    auto const summary = summarize_porcelain_z(text);
    check(summary.entries <= pieces, "no more entries than NUL-separated pieces");
    check(summary.untracked_folders.size() <= summary.entries, "every untracked folder is an entry");
    for (auto const& folder : summary.untracked_folders) {
        check(!folder.empty() && text.find("?? " + folder + "/") != std::string_view::npos,
            "an untracked folder is named as the listing names it");
    }

    GitExecResult run;
    if (!text.empty()) {
        auto const code = static_cast<unsigned char>(text.front());
        run.exit_code = code == 0xff ? -1 : static_cast<int>(code % 130);
        run.git_missing = code == 0xfe;
        text.remove_prefix(1);
    }
    auto const split = text.find('\0');
    run.out = std::string(text.substr(0, split));
    if (split != std::string_view::npos)
        run.err = std::string(text.substr(split + 1));

    auto const message = status_message_from_run(run);
    check(message.ok == (run.exit_code == 0), "ok is exactly a zero exit");
    check(!message.not_repo || !message.ok, "no repository only with a failed run");
    check(!quorval::is_valid_utf8(run.out) || message.raw == run.out, "UTF-8 status text is kept unchanged");
    auto const written = git_status_message_to_json(message).dump();
    check(nlohmann::ordered_json::parse(written)["raw"] == message.raw, "the status text reads back from JSON");

    if (auto const refusal = top_folder_refusal(run)) {
        int const reasons = int(refusal->not_repo) + int(refusal->git_missing) + int(!refusal->err.empty());
        check(reasons <= 1, "one reason at most");
        check(!refusal->ok && refusal->raw.empty(), "a refusal carries no status");
        (void)git_status_message_to_json(*refusal).dump();
    } else {
        check(run.exit_code == 0 && !run.git_missing, "only a clean run may be polled");
    }
    return 0;
}
