// The user's alphaXiv library: the tree of folders, where one paper is saved
// together with the user's notes on it, and adding papers to a folder or
// taking them out of one. Each is one or two tool calls; an edit that
// succeeds drops the cached folder feeds, so the next folder feed asks
// alphaXiv again. Every function blocks (callers run on the blocking pool).
#pragma once

#include "alphaxiv/answers.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::alphaxiv {

class AlphaxivContext;

/// Where one paper is saved, and the user's notes on it.
struct AlphaxivPaperInfo {
    std::string paper_id; ///< Trimmed.
    std::string url;      ///< The paper's page on the site.
    std::vector<AlphaxivFolder> folders;
    std::vector<std::string> saved_in;
    std::optional<std::string> notes;

    friend bool operator==(AlphaxivPaperInfo const&, AlphaxivPaperInfo const&) = default;
};

inline constexpr std::string_view kSayWhichFolderMessage = "Say which folder to remove them from.";

/// The notes in get_paper_notes' answer: trimmed; none when blank or when it
/// says the user has none; an answer introduced by a "The user's notes on …"
/// line without that line.
[[nodiscard]] std::optional<std::string> paper_notes_text(std::string_view answer);

/// Every folder of the library, in the answer's order. Caches nothing.
[[nodiscard]] Result<std::vector<AlphaxivFolder>> alphaxiv_folder_list(AlphaxivContext& context);

/// Where `paper_id` (trimmed) is saved and the notes on it: the library
/// lookup and the notes asked at once, both awaited. The lookup's failure
/// fails the answer; the notes' gives no notes.
[[nodiscard]] Result<AlphaxivPaperInfo> alphaxiv_paper_info(std::shared_ptr<AlphaxivContext> const& context,
    std::string_view site_base, std::string_view paper_id);

/// save_papers_to_folder with the papers (ids or addresses, passed on
/// unchanged) and the folder, `folder_id` left out when there is none; on
/// success the cached folder feeds go and the tool's text is the answer.
[[nodiscard]] Result<std::string> alphaxiv_save_papers(AlphaxivContext& context,
    std::vector<std::string> const& paper_ids, std::optional<std::string> const& folder_id);
/// remove_papers_from_folder; without a folder kSayWhichFolderMessage and
/// nothing sent. On success as alphaxiv_save_papers.
[[nodiscard]] Result<std::string> alphaxiv_remove_papers(AlphaxivContext& context,
    std::vector<std::string> const& paper_ids, std::optional<std::string> const& folder_id);

} // namespace quorval::alphaxiv

namespace quorval::json {

template <>
struct Record<alphaxiv::AlphaxivFolder> {
    static constexpr auto description = describe<alphaxiv::AlphaxivFolder>("AlphaxivFolder", ArrayForm::Refused,
        field("id", &alphaxiv::AlphaxivFolder::id), field("name", &alphaxiv::AlphaxivFolder::name),
        field("kind", &alphaxiv::AlphaxivFolder::kind), field("parentId", &alphaxiv::AlphaxivFolder::parent_id),
        field("paperCount", &alphaxiv::AlphaxivFolder::paper_count));
};

template <>
struct Record<alphaxiv::AlphaxivPaperInfo> {
    static constexpr auto description = describe<alphaxiv::AlphaxivPaperInfo>("AlphaxivPaperInfo", ArrayForm::Refused,
        field("paperId", &alphaxiv::AlphaxivPaperInfo::paper_id), field("url", &alphaxiv::AlphaxivPaperInfo::url),
        field("folders", &alphaxiv::AlphaxivPaperInfo::folders),
        field("savedIn", &alphaxiv::AlphaxivPaperInfo::saved_in), field("notes", &alphaxiv::AlphaxivPaperInfo::notes));
};

} // namespace quorval::json
