// An Obsidian note the user may have edited, merged with a fixed rendering of
// a paper, and its front matter read. Properties: the front-matter bounds lie
// in order inside the text and its entries give the content back; a merged
// note keeps a block that belongs to the paper, so it merges again.
#include "fuzz_target.h"

#include "obsidian_export/note_merge.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorval;
using namespace quorval::obsidian;

namespace {

RenderedNote const& fixed_rendering()
{
    static RenderedNote const note = [] {
        ObsidianNoteInput input;
        input.id = "2101.00001";
        input.citekey = "ferro2020";
        input.metadata.title = "A Title %% with percents";
        input.metadata.authors = { "Ada Lovelace" };
        input.metadata.published = "2021-02-03";
        input.metadata.doi = "10.1000/x(y)";
        input.tags = { "ml", "to-read" };
        return render_obsidian_note(input);
    }();
    return note;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    if (auto const bounds = find_front_matter(text)) {
        fuzz::check(bounds->content_start <= bounds->content_end && bounds->content_end <= bounds->body_start
                && bounds->body_start <= text.size(),
            "front-matter bounds lie in order inside the text");
        auto const content = text.substr(bounds->content_start, bounds->content_end - bounds->content_start);
        std::string joined;
        for (auto const& entry : split_front_matter_entries(content))
            joined.append(entry.text);
        fuzz::check(joined == content, "front-matter entries give the content back");
    }
    for (auto const key : { "quorval-id", "doi", "arxiv", "tags" }) {
        if (auto const value = read_front_matter_value(text, key))
            fuzz::check(!value->empty(), "a value read from the front matter is never empty");
    }

    auto const& note = fixed_rendering();
    if (auto const merged = merge_obsidian_note(text, note)) {
        fuzz::check(note_is_managed_for(*merged, "2101.00001"), "a merged note's block belongs to the paper");
        fuzz::check(merge_obsidian_note(*merged, note).has_value(), "a merged note merges again");
    }
    return 0;
}
