/*
 * Reads a paper's tags through the pipeline's reader and merges new ones in. The plain read turns
 * an error into no tags, while the merge passes it on and writes nothing.
 */
#include "zotero/tag_files.h"

#include "base/atomic_file.h"
#include "base/utf8.h"
#include "pipeline/finish_stages.h"

#include <algorithm>

namespace quorval::zotero {

std::vector<std::string> read_tags_yaml(std::filesystem::path const& paper_folder)
{
    auto tags = pipeline::read_tags_file_blocking(paper_folder);
    if (!tags)
        return {};
    return std::move(*tags);
}

Result<bool> write_zotero_tags(std::filesystem::path const& paper_folder, std::span<std::string const> tags)
{
    if (paper_folder.empty() || tags.empty())
        return false;
    auto const current = QV_TRY(pipeline::read_tags_file_blocking(paper_folder));
    std::vector<std::string> merged = current;
    for (auto const& tag : tags) {
        // Bytes that are not UTF-8 (a local Zotero database can hold them)
        // would make the whole file unreadable to every later reader.
        auto const text = utf8_lossy(tag);
        auto const trimmed = trim_unicode_white_space(text);
        if (!trimmed.empty())
            merged.emplace_back(trimmed);
    }
    std::ranges::sort(merged);
    // Unique drops only neighbouring repeats, so the sort has to come first.
    merged.erase(std::ranges::unique(merged).begin(), merged.end());
    // `current` is still in file order: stored [b, a] merged with a gives [a, b] and is rewritten,
    // while stored [a, b] is left alone.
    if (merged == current)
        return false;
    auto written = files::atomic_write_blocking(paper_folder / pipeline::kTagsFileName,
        pipeline::render_tags_yaml(merged));
    if (!written)
        return std::unexpected("write tags.yaml: " + written.error().text());
    return true;
}

} // namespace quorval::zotero
