// How a reprocessing batch finds its papers: the index rows that say where a
// paper's folder and PDF are and which outside identifiers it has, the first
// PDF inside a folder for papers the index knows no PDF of, and the folders
// whose links name a paper (rewritten when the paper moves to a new id).
#pragma once

#include "db/sqlite.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorval::db {
class IndexDb;
} // namespace quorval::db

namespace quorval::pipeline {

/// One paper of a batch. Each per-paper task owns its copy; the job rewrites
/// `id`, `folder_path` and `pdf_path` in place when it moves the paper.
struct PaperRef {
    std::string id;
    std::string folder_path;
    std::optional<std::string> pdf_path;
    std::optional<std::string> arxiv_id;
    std::optional<std::string> openreview_id;

    friend bool operator==(PaperRef const&, PaperRef const&) = default;
};

/// The path as text, every part that is not valid UTF-8 replaced by U+FFFD;
/// nullopt stays nullopt.
[[nodiscard]] std::optional<std::string> optional_path_text(std::optional<std::filesystem::path> const& path);

/// The indexed papers among `ids`, in the order of `ids`; ids without a row
/// are left out without an error. Any failure (a `folder_path` that is NULL or
/// not text included) fails the whole call, never a partial list.
[[nodiscard]] db::IndexResult<std::vector<PaperRef>> lookup_papers_by_id(db::Connection& connection,
    std::span<std::string const> ids);
/// The same, handed to the index's connection thread.
[[nodiscard]] db::IndexResult<std::vector<PaperRef>> lookup_papers_by_id(db::IndexDb& db,
    std::span<std::string const> ids);

/// Every indexed paper under its id. Any failure fails the whole call.
[[nodiscard]] db::IndexResult<std::unordered_map<std::string, PaperRef>> load_all_paper_refs(
    db::Connection& connection);
/// The same, handed to the index's connection thread.
[[nodiscard]] db::IndexResult<std::unordered_map<std::string, PaperRef>> load_all_paper_refs(db::IndexDb& db);

/// The folders of the papers whose links list `link` exactly, in row order,
/// a folder repeated when several of its rows match; empty when none does.
[[nodiscard]] db::IndexResult<std::vector<std::string>> find_inbound_link_folders(db::Connection& connection,
    std::string_view link);
/// The same, handed to the index's connection thread.
[[nodiscard]] db::IndexResult<std::vector<std::string>> find_inbound_link_folders(db::IndexDb& db,
    std::string_view link);

/// The full path of the first entry of `folder`, in listing order, whose name
/// ends in ".pdf" exactly (lower case only; a name that is just ".pdf" does not
/// count; files and folders alike). nullopt when none matches, or when the
/// folder cannot be opened or its listing fails before a match. Blocking.
[[nodiscard]] std::optional<std::string> first_pdf_in_folder(std::filesystem::path const& folder);

/// The path made lexically normal and without a trailing separator, so that
/// "/u/p/", "/u/./p" and "/u/p" compare equal. Touches no file.
[[nodiscard]] std::filesystem::path normal_folder_path(std::filesystem::path const& path);

/// Whether `folder` is an entry directly inside `root`, compared lexically
/// ("/u/p" is inside "/u/"; "/u/a/p", "/u", "/u/.." and "/elsewhere/p" are
/// not). A job works only on such folders, so a path from the index or a
/// name from a request can never steer its moves and writes elsewhere.
[[nodiscard]] bool paper_folder_is_direct_child(std::filesystem::path const& folder,
    std::filesystem::path const& root);

} // namespace quorval::pipeline
