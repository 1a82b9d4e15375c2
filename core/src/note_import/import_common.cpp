#include "note_import/import_common.h"

namespace quorval::note_import {

Json import_warning_json(ImportWarning const&) { return Json::object(); }
Json import_progress_json(ImportProgress const&) { return Json::object(); }
void push_warning(std::vector<ImportWarning>& warnings, ImportWarning warning)
{
    if (warnings.size() < kMaxWarnings)
        warnings.push_back(std::move(warning));
}
std::string relative_display_path(std::filesystem::path const&, std::filesystem::path const& path) { return path.string(); }
std::string sanitize_path_segment(std::string_view text) { return std::string(text); }
Result<std::filesystem::path> unique_folder_path(std::filesystem::path const& path) { return path; }
std::string percent_encode_link(std::string_view text) { return std::string(text); }
std::string normalize_title_key(std::string_view title) { return std::string(title); }
std::filesystem::path attachment_folder(std::filesystem::path const& note_file)
{
    return note_file.parent_path() / "_assets" / note_file.stem();
}
std::string attachment_link(std::string_view note_stem, std::string_view file_name)
{
    return "./_assets/" + std::string(note_stem) + "/" + std::string(file_name);
}
std::string choose_attachment_name(std::filesystem::path const&, std::string const& source_name, std::set<std::string>& chosen)
{
    chosen.insert(source_name);
    return source_name;
}
Result<void> append_to_paper_notes(std::filesystem::path const&, std::string_view) { return {}; }

ProgressCadence::ProgressCadence(std::uint64_t job_id, Send send, Now now)
    : m_job_id(job_id)
    , m_send(std::move(send))
    , m_now(std::move(now))
{
}
void ProgressCadence::scan() { }
void ProgressCadence::transform_start(std::uint64_t total) { m_total = total; }
void ProgressCadence::item_done(std::uint64_t, std::string const&) { }
void ProgressCadence::done() { }

} // namespace quorval::note_import
