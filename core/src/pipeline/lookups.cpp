/*
 * Turns index rows into PaperRef values and answers path questions about paper folders. Each index
 * query has two forms: the one taking a Connection does the work, and the one taking an IndexDb
 * hands that work to `call`. The path helpers at the end do not use the index, and of them only
 * the PDF search reads the disk.
 */
#include "pipeline/lookups.h"

#include "base/error.h"
#include "db/index_db.h"
#include "db/paper_rows.h"
#include "universe/readme_text.h"

#include <system_error>
#include <utility>

namespace quorval::pipeline {

static PaperRef paper_ref_of(db::PaperLocationRow&& row)
{
    return PaperRef { std::move(row.id), std::move(row.folder_path), std::move(row.pdf_path), std::move(row.arxiv_id),
        std::move(row.openreview_id) };
}

std::optional<std::string> optional_path_text(std::optional<std::filesystem::path> const& path)
{
    if (!path.has_value())
        return std::nullopt;
    return universe::utf8_lossy(path->native());
}

db::IndexResult<std::vector<PaperRef>> lookup_papers_by_id(db::Connection& connection,
    std::span<std::string const> ids)
{
    auto rows = QV_TRY(db::read_paper_locations(connection, ids));
    std::vector<PaperRef> refs;
    refs.reserve(rows.size());
    for (auto& row : rows)
        refs.push_back(paper_ref_of(std::move(row)));
    return refs;
}

db::IndexResult<std::vector<PaperRef>> lookup_papers_by_id(db::IndexDb& db, std::span<std::string const> ids)
{
    // The lambda captures the span, not the strings, so the caller's ids must stay alive until
    // `call` returns.
    return db.call([ids](db::Connection& connection) { return lookup_papers_by_id(connection, ids); });
}

db::IndexResult<std::unordered_map<std::string, PaperRef>> load_all_paper_refs(db::Connection& connection)
{
    auto rows = QV_TRY(db::read_all_paper_locations(connection));
    std::unordered_map<std::string, PaperRef> refs;
    for (auto& row : rows) {
        // The id is copied first: paper_ref_of moves it out of the row, and the order in which
        // call arguments are evaluated is not fixed.
        auto key = row.id;
        refs.insert_or_assign(std::move(key), paper_ref_of(std::move(row)));
    }
    return refs;
}

db::IndexResult<std::unordered_map<std::string, PaperRef>> load_all_paper_refs(db::IndexDb& db)
{
    return db.call([](db::Connection& connection) { return load_all_paper_refs(connection); });
}

db::IndexResult<std::vector<std::string>> find_inbound_link_folders(db::Connection& connection,
    std::string_view link)
{
    return db::read_inbound_link_folders(connection, link);
}

db::IndexResult<std::vector<std::string>> find_inbound_link_folders(db::IndexDb& db, std::string_view link)
{
    return db.call([link](db::Connection& connection) { return find_inbound_link_folders(connection, link); });
}

std::optional<std::string> first_pdf_in_folder(std::filesystem::path const& folder)
{
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return std::nullopt;
    // Written out because a range-based for would advance with the throwing operator++.
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error)
            return std::nullopt;
        auto const& path = entries->path();
        std::string const name = path.filename().native();
        // The last dot decides: "a.tar.pdf" has it at 5 and matches, "paper.PDF" does not.
        auto const dot = name.rfind('.');
        // A leading dot marks a hidden file, not an extension: ".pdf" alone is no PDF.
        if (dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "pdf") == 0)
            return optional_path_text(path);
    }
    return std::nullopt;
}

std::filesystem::path normal_folder_path(std::filesystem::path const& path)
{
    auto normal = path.lexically_normal();
    // lexically_normal keeps a trailing separator: "/u/p/" has no filename, and its parent_path is
    // "/u/p". The bare root "/" has no relative part and stays as it is.
    if (!normal.empty() && !normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal;
}

bool paper_folder_is_direct_child(std::filesystem::path const& folder, std::filesystem::path const& root)
{
    auto const normal = normal_folder_path(folder);
    auto const name = normal.filename();
    // Names that are left as dots after normalizing, such as the relative "..", stand for the
    // folder itself or one above it, not for an entry.
    if (name.empty() || name == "." || name == "..")
        return false;
    return normal.parent_path() == normal_folder_path(root);
}

} // namespace quorval::pipeline
