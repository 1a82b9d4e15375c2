#include "universe/readme_index.h"

#include "base/text.h"
#include "base/atomic_file.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "universe/readme_render.h"
#include "universe/readme_scan.h"
#include "universe/readme_text.h"

#include <chrono>
#include <string>
#include <utility>

namespace quorval::universe {

namespace {

// The message a UTF-8 read gives for other bytes; the refresher logs it.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string choose_readme_name(std::vector<DirEntry> const& root_listing)
{
    for (auto const& entry : root_listing) {
        if (!entry.is_folder && text::ascii_lower(entry.name) == "readme.md") {
            return entry.name;
        }
    }
    return "README.md";
}

// A begin marker without an end marker after it: the rewrite replaces
// everything from the marker on, which may be the user's own text.
bool block_is_unterminated(std::string_view text)
{
    auto const begin = text.find(kReadmeBeginPrefix);
    return begin != std::string_view::npos && text.find(kReadmeEndMarker, begin) == std::string_view::npos;
}

// Keeps the whole old README beside it before a rewrite that drops part of it.
Result<void> keep_aside(std::filesystem::path const& readme, std::string_view text)
{
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    auto copy = readme;
    copy += ".corrupt-" + std::to_string(ms);
    if (auto written = files::atomic_write_blocking(copy, text); !written)
        return std::unexpected("README backup: " + written.error().text());
    return {};
}

} // namespace

std::shared_ptr<ReadmeIndexState> new_readme_index_state()
{
    return std::make_shared<ReadmeIndexState>();
}

std::shared_ptr<ReadmeIndexSnapshot const> readme_index_snapshot(ReadmeIndexState const& state)
{
    return state.snapshot;
}

Result<bool> build_readme_index(ReadmeIndexState& state, std::filesystem::path const& root)
{
    auto const root_listing = QV_TRY(list_dir_entries(root));

    ReadmeIndexSnapshot snapshot;
    auto const papers = gather_papers(state, root, root_listing, snapshot);
    auto const notes = gather_note_tree(state, root, root_listing, snapshot);
    auto const lists = gather_lists(state, root);
    auto block = compose_readme_block(notes, lists, papers);
    state.snapshot = std::make_shared<ReadmeIndexSnapshot const>(std::move(snapshot));

    auto const readme = root / choose_readme_name(root_listing);
    // An unchanged block over an untouched README needs neither a read nor a
    // write, which keeps the file's time and git status quiet.
    if (state.last_block == block && file_stamp(readme) == state.readme_stamp) {
        return false;
    }

    auto current = files::read_file(readme);
    if (!current) {
        return std::unexpected(current.error().text());
    }
    if (current->has_value() && !is_valid_utf8(**current)) {
        return std::unexpected(std::string(kNotUtf8));
    }
    std::optional<std::string_view> const old_text
        = current->has_value() ? std::optional<std::string_view>(**current) : std::nullopt;

    auto const new_text = splice_readme_text(old_text, readme_title_name(root), block);
    bool const write = !old_text || *old_text != new_text;
    if (write) {
        if (old_text && block_is_unterminated(*old_text))
            QV_TRY(keep_aside(readme, *old_text));
        if (auto written = files::atomic_write_blocking(readme, new_text); !written) {
            return std::unexpected(written.error().text());
        }
    }

    auto stamp = file_stamp(readme);
    if (stamp) {
        state.last_block = std::move(block);
        state.readme_stamp = stamp;
    } else {
        state.last_block.reset();
    }
    return write;
}

} // namespace quorval::universe
