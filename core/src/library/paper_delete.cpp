#include "library/paper_delete.h"

#include "base/log.h"
#include "base/unique_fd.h"
#include "db/index_db.h"
#include "db/paper_delete.h"
#include "platform/app_dirs.h"
#include "platform/path_guard.h"
#include "platform/trash.h"
#include "records/links_yaml.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorval::library {

namespace fs = std::filesystem;

namespace {

// The deletion's warnings keep the target they have always been logged under.
constexpr std::string_view kPaperDeleteLogTarget = "orvantis_lib::commands::papers";

struct DeletePlan {
    db::DeleteImpact impact;
    std::vector<db::InboundLinkPaper> linking;
};

// Where a paper's folder may be: directly inside the universe root, named
// after the paper, both without links above them.
struct PaperFolder {
    fs::path root; // Resolved.
    std::string name;
    fs::path path() const { return root / name; }
};

// The folder of `paper_id` when `folder_path` (from the index) names exactly
// the entry `paper_id` of the universe root; nothing otherwise. The index is
// derived data that anyone can edit, so a row pointing elsewhere (a parent
// folder, another universe, the home folder) must not steer a deletion or a
// rewrite there.
std::optional<PaperFolder> confined_paper_folder(fs::path const& root, std::string_view paper_id,
    std::string const& folder_path)
{
    if (paper_id.empty() || paper_id == "." || paper_id == ".." || paper_id.find('/') != std::string_view::npos)
        return std::nullopt;
    auto const resolved_root = platform::resolve_path(root, platform::FollowFinalLink::Yes);
    auto const resolved_folder = platform::resolve_path(fs::path(folder_path), platform::FollowFinalLink::No);
    if (resolved_folder.parent_path() != resolved_root || resolved_folder.filename() != fs::path(paper_id))
        return std::nullopt;
    return PaperFolder { resolved_root, std::string(paper_id) };
}

bool paper_delete_entry_gone(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    return status.type() == fs::file_type::not_found;
}

// Moves the paper's folder to the trash, working on the entry of the root
// folder opened once, so a path component swapped meanwhile cannot redirect
// the move. Never deletes anything for good: a trash that refuses is an error.
Result<void> trash_paper_folder(PaperFolder const& folder)
{
    auto const guarded = platform::guard_protected_path(folder.path(), platform::FollowFinalLink::No,
        platform::GuardedUse::Move, platform::user_environment());
    if (!guarded)
        return std::unexpected("Failed to trash " + folder.path().string() + ": " + guarded.error());
    files::UniqueFd root(::open(folder.root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Result<void> moved;
    if (!root.valid()) {
        moved = std::unexpected("could not move " + folder.path().string() + " to the trash: "
            + os_error_text(std::error_code(errno, std::system_category())));
    } else {
        moved = platform::move_to_trash_at(root.get(), folder.name, folder.path(),
            platform::TrashOptions::current());
    }
    if (moved || paper_delete_entry_gone(folder.path()))
        return {};
    return std::unexpected("Failed to trash " + folder.path().string() + ": Error during a `trash` operation: "
        + moved.error());
}

// Takes the deleted id out of the link files of one linking paper; true when
// neither file lists it any more, so its index row may go too.
bool unlink_from_paper(rt::KeyedLocks& folder_locks, fs::path const& root, db::InboundLinkPaper const& paper,
    std::string_view deleted_id)
{
    auto const folder = confined_paper_folder(root, paper.id, paper.folder_path);
    if (!folder) {
        log::warn(kPaperDeleteLogTarget, "paper_delete: linking paper's folder is not inside the universe; left alone",
            { log::Field("source_id", paper.id), log::Field("folder_path", paper.folder_path) });
        return false;
    }
    bool clean = true;
    for (auto* remove : { &records::remove_id_from_links_yaml, &records::remove_id_from_links_json }) {
        auto const changed = remove(folder_locks, folder->path(), deleted_id);
        if (!changed) {
            clean = false;
            log::warn(kPaperDeleteLogTarget, "paper_delete: failed to rewrite inbound links.yaml",
                { log::Field("source_id", paper.id), log::Field("folder_path", paper.folder_path),
                    log::Field("error", changed.error()) });
        }
    }
    return clean;
}

} // namespace

Result<db::DeleteImpact> delete_paper(rt::KeyedLocks& folder_locks, db::IndexDb& db, fs::path const& root,
    std::string_view paper_id)
{
    // The impact and the linking papers are read in one closure, before
    // anything changes: the answer is what the preview showed.
    auto plan = db.call([&](db::Connection& c) -> db::IndexResult<DeletePlan> {
        DeletePlan out;
        out.impact = QV_TRY(db::paper_delete_impact(c, paper_id));
        out.linking = QV_TRY(db::list_inbound_link_papers(c, paper_id));
        return out;
    });
    if (!plan)
        return std::unexpected(plan.error().text());

    if (plan->impact.folder_path) {
        auto const folder = confined_paper_folder(root, paper_id, *plan->impact.folder_path);
        if (!folder) {
            return std::unexpected("Refusing to delete \"" + *plan->impact.folder_path + "\": a paper's folder "
                + "must be the folder \"" + std::string(paper_id) + "\" directly inside the universe \""
                + root.string() + "\". Nothing was deleted.");
        }
        QV_TRY(trash_paper_folder(*folder));
    }

    auto removed = db.call([&](db::Connection& c) { return db::delete_paper_rows(c, paper_id); });
    if (!removed)
        return std::unexpected(removed.error().text());

    // The index reads a paper's links from links.json while people and older
    // versions keep links.yaml; both lose the id, so that a later reindex does
    // not bring the link back. A linking paper whose files are now free of it
    // loses its index row too, so rows and files agree at once.
    std::vector<std::string> unlinked;
    for (auto const& paper : plan->linking) {
        if (unlink_from_paper(folder_locks, root, paper, paper_id))
            unlinked.push_back(paper.id);
    }
    if (!unlinked.empty()) {
        auto cleared = db.call(
            [&](db::Connection& c) { return db::delete_manual_links_to(c, unlinked, paper_id); });
        if (!cleared) {
            log::warn(kPaperDeleteLogTarget, "paper_delete: could not remove the index's links to the deleted paper",
                { log::Field("id", std::string(paper_id)), log::Field("error", cleared.error().text()) });
        }
    }
    return std::move(plan->impact);
}

} // namespace quorval::library
