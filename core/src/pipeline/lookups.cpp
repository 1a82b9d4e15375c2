#include "pipeline/lookups.h"

#include "base/error.h"
#include "db/index_db.h"
#include "universe/readme_text.h"

#include <fmt/core.h>

#include <system_error>
#include <utility>

namespace quorval::pipeline {

// The statements are fixed text, so a count other than the one they were
// written with means the text and the binding code have drifted apart.
static db::IndexResult<void> expect_parameter_count(db::Statement const& statement, int wanted)
{
    int const count = statement.parameter_count();
    if (count != wanted)
        return std::unexpected(db::index_other_error(
            fmt::format("the statement takes {} parameter(s) where {} were expected", count, wanted)));
    return {};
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
    auto statement = QV_TRY(
        connection.prepare("SELECT folder_path, pdf_path, arxiv_id, openreview_id FROM papers WHERE id = ?"));
    std::vector<PaperRef> refs;
    refs.reserve(ids.size());
    for (auto const& id : ids) {
        QV_TRY(expect_parameter_count(statement, 1));
        QV_TRY(statement.bind(1, id));
        if (QV_TRY(statement.step())) {
            PaperRef ref;
            ref.id = id;
            ref.folder_path = QV_TRY(statement.text_at(0));
            ref.pdf_path = QV_TRY(statement.optional_text_at(1));
            ref.arxiv_id = QV_TRY(statement.optional_text_at(2));
            ref.openreview_id = QV_TRY(statement.optional_text_at(3));
            refs.push_back(std::move(ref));
        }
        statement.reset();
    }
    return refs;
}

db::IndexResult<std::vector<PaperRef>> lookup_papers_by_id(db::IndexDb& db, std::span<std::string const> ids)
{
    return db.call([ids](db::Connection& connection) { return lookup_papers_by_id(connection, ids); });
}

db::IndexResult<std::unordered_map<std::string, PaperRef>> load_all_paper_refs(db::Connection& connection)
{
    auto statement
        = QV_TRY(connection.prepare("SELECT id, folder_path, pdf_path, arxiv_id, openreview_id FROM papers"));
    QV_TRY(expect_parameter_count(statement, 0));
    std::unordered_map<std::string, PaperRef> refs;
    while (QV_TRY(statement.step())) {
        PaperRef ref;
        ref.id = QV_TRY(statement.text_at(0));
        ref.folder_path = QV_TRY(statement.text_at(1));
        ref.pdf_path = QV_TRY(statement.optional_text_at(2));
        ref.arxiv_id = QV_TRY(statement.optional_text_at(3));
        ref.openreview_id = QV_TRY(statement.optional_text_at(4));
        auto key = ref.id;
        refs.insert_or_assign(std::move(key), std::move(ref));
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
    auto statement = QV_TRY(connection.prepare(
        "SELECT papers.folder_path FROM links JOIN papers ON papers.id = links.paper_id WHERE links.link = ?"));
    QV_TRY(expect_parameter_count(statement, 1));
    QV_TRY(statement.bind(1, link));
    std::vector<std::string> folders;
    while (QV_TRY(statement.step()))
        folders.push_back(QV_TRY(statement.text_at(0)));
    return folders;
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
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error)
            return std::nullopt;
        auto const& path = entries->path();
        std::string const name = path.filename().native();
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
    if (!normal.empty() && !normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal;
}

bool paper_folder_is_direct_child(std::filesystem::path const& folder, std::filesystem::path const& root)
{
    auto const normal = normal_folder_path(folder);
    auto const name = normal.filename();
    if (name.empty() || name == "." || name == "..")
        return false;
    return normal.parent_path() == normal_folder_path(root);
}

} // namespace quorval::pipeline
