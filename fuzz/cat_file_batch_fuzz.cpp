// What "git cat-file --batch-check" and "--batch" print for the merge preview:
// the ids picked to read name small blobs on lines of their own, every object
// read is a run of the input's bytes, and a conflict built from what was read
// shows only valid UTF-8 or nothing at all, so its JSON can always be written.
#include "fuzz_target.h"

#include "git/merge_preview.h"
#include "git/pull.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::git;
    using quorval::fuzz::check;
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);

    auto const ids = parse_batch_check(bytes);
    check(ids.size() <= static_cast<std::size_t>(std::ranges::count(bytes, '\n')) + 1, "no more ids than lines");
    for (auto const& id : ids) {
        check(id.find_first_of(" \n") == std::string::npos, "an id is one field of one line");
        check(bytes.find(id + " blob ") != std::string_view::npos, "an id comes from a blob line");
    }

    auto const objects = parse_cat_file_batch(bytes);
    std::size_t total = 0;
    for (auto const& [id, contents] : objects) {
        check(id.find_first_of(" \n") == std::string::npos, "an id is one field of a header");
        check(bytes.find(contents) != std::string_view::npos, "contents are bytes of the output");
        total += contents.size();
    }
    check(total <= bytes.size(), "no byte is read twice");

    if (objects.empty())
        return 0;
    auto const& first = objects.begin()->first;
    auto const& last = objects.rbegin()->first;
    ConflictEntry const conflict { "f.md", StageEntry { "100644", first }, StageEntry { "100755", last },
        StageEntry { "100644", "not read" } };
    auto const versions = merge_file_versions(conflict, objects);
    check(versions.binary, "a version that was not read is not text");
    check(!versions.base && !versions.ours && !versions.theirs, "a binary file shows no text");

    auto const shown = merge_file_versions(ConflictEntry { "g.md", {}, StageEntry { "100644", first }, {} }, objects);
    check(shown.binary != shown.ours.has_value(), "a lone version is either text or binary");
    if (shown.ours)
        check(*shown.ours == objects.begin()->second, "a text is the whole object");
    MergePreview const preview { .head = "h", .upstream = "u", .unrelated = false, .files = { versions, shown } };
    (void)merge_preview_to_json(preview).dump();
    return 0;
}
