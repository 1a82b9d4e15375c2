/*
 * Turns the JSON arguments of an export into structs and its result back into JSON, and supplies
 * path and ownership tests for the run between those two ends. Decoding is driven by the two field
 * descriptions, the outer one nesting the paper's. The functions share no state, and the path
 * helpers work on the path's text alone; relink_candidate is the one that asks the disk.
 */
#include "obsidian_export/export_records.h"

#include "base/json_record.h"
#include "base/utf8.h"
#include "obsidian_export/export_names.h"

#include <fmt/format.h>

#include <sys/stat.h>


namespace quorval::json {

template <>
struct Record<obsidian::ObsidianExportPaper> {
    using A = obsidian::ObsidianExportPaper;
    // The order of the fields is part of the format, since a paper may also arrive as an array: id
    // first, then citekey.
    static constexpr auto description = describe<A>("ObsidianExportPaper", ArrayForm::Allowed,
        field("id", &A::id), field("citekey", &A::citekey));
};

template <>
struct Record<obsidian::ObsidianExportArgs> {
    using A = obsidian::ObsidianExportArgs;
    static constexpr auto description = describe<A>("ObsidianExportArgs", ArrayForm::Allowed,
        field("rootPath", &A::root_path), field("vaultPath", &A::vault_path), field("subfolder", &A::subfolder),
        field("papers", &A::papers));
};

} // namespace quorval::json

namespace quorval::obsidian {

namespace fs = std::filesystem;

Result<ObsidianExportArgs> decode_obsidian_export_args(Json const& value)
{
    return json::decode<ObsidianExportArgs>(value);
}

Json obsidian_export_result_to_json(ObsidianExportResult const& result)
{
    Json skipped = Json::array();
    for (auto const& skip : result.skipped) {
        Json item = Json::object();
        item["paperId"] = skip.paper_id;
        item["file"] = skip.file ? Json(*skip.file) : Json(nullptr);
        item["reason"] = skip.reason == ExportSkipReason::MarkersMissing ? "markersMissing" : "notInLibrary";
        skipped.push_back(std::move(item));
    }
    Json failed = Json::array();
    for (auto const& failure : result.failed) {
        Json item = Json::object();
        item["paperId"] = failure.paper_id;
        item["error"] = failure.error;
        failed.push_back(std::move(item));
    }
    Json answer = Json::object();
    answer["dir"] = result.dir;
    answer["created"] = result.created;
    answer["updated"] = result.updated;
    answer["unchanged"] = result.unchanged;
    answer["skipped"] = std::move(skipped);
    answer["failed"] = std::move(failed);
    return answer;
}

static std::string vault_export_valid_text(std::string_view text)
{
    if (is_valid_utf8(text))
        return std::string(text);
    // next_code_point moves i forward itself, so the loop header has no increment.
    std::string out;
    for (std::size_t i = 0; i < text.size();)
        append_utf8(out, next_code_point(text, i));
    return out;
}

std::optional<std::string> file_url_from_path(fs::path const& path)
{
    if (!path.is_absolute())
        return std::nullopt;
    std::string url = "file://";
    for (auto const& part : path.relative_path()) {
        url += '/';
        for (char const c : part.native()) {
            bool const unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '-' || c == '.' || c == '_' || c == '~';
            if (unreserved)
                url += c;
            else
                url += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    if (path.relative_path().empty())
        url += '/';
    return url;
}

std::vector<std::string> path_component_strings(fs::path const& path)
{
    std::vector<std::string> parts;
    // A trailing separator yields an empty last string, which notes_link_for erases before it
    // compares paths.
    for (auto const& part : path)
        parts.push_back(vault_export_valid_text(part.native()));
    return parts;
}

bool relink_candidate(std::string_view note_name, std::string_view note_id, std::string_view paper_id,
    std::map<std::string, std::string> const& notes_by_id, fs::path const& root)
{
    if (note_id == paper_id)
        return false;
    // When several notes carry one id, the map holds a single name for it, so the others are
    // refused here.
    auto const mapped = notes_by_id.find(std::string(note_id));
    if (mapped == notes_by_id.end() || mapped->second != note_name)
        return false;
    // The id comes from a note's text, so it is checked before the join below: ".." would
    // otherwise test a folder outside root.
    if (!is_plain_folder_name(note_id))
        return false;
    struct stat info {};
    return ::stat((root / std::string(note_id) / "metadata.yaml").c_str(), &info) != 0;
}

} // namespace quorval::obsidian
