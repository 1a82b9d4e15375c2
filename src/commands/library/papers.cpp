#include "commands/library/papers.h"

#include "base/json_record.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "db/connections.h"
#include "db/index_db.h"
#include "db/paper_delete.h"
#include "db/paper_list.h"
#include "db/paper_reads.h"
#include "db/search.h"
#include "dispatch/dispatcher.h"
#include "pipeline/connection_rebuild.h"
#include "platform/app_dirs.h"
#include "platform/path_guard.h"
#include "platform/trash.h"
#include "records/links_yaml.h"
#include "records/neighbour_args.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorval {

namespace fs = std::filesystem;

static constexpr std::string_view kPapersLogTarget = "orvantis_lib::commands::papers";

// ---------------------------------------------------------------------------
// Argument records

namespace {

struct ListArgs {
    std::string root_path;
    db::PaperFilter filter;
    std::uint32_t page = 0;
    std::uint32_t page_size = 50;
};

struct RebuildConnectionsArgs {
    std::string root_path;
};

} // namespace

// `filter` is a PaperFilter, not an optional one: null is a wrong type for it
// (only its own fields take null), while leaving it out means no condition.
static Result<ListArgs> decode_list_args(Json const& value)
{
    using json::field;
    using json::WhenAbsent;
    return json::decode_struct<ListArgs>(value, "ListArgs",
        json::StructOptions(json::ArrayForm::Allowed, json::UnknownFields::Ignored),
        field("rootPath", &ListArgs::root_path),
        field("filter", &ListArgs::filter, WhenAbsent::KeepDefault, db::paper_filter_from_json),
        field("page", &ListArgs::page, WhenAbsent::KeepDefault),
        field("pageSize", &ListArgs::page_size, WhenAbsent::KeepDefault));
}

static Result<RebuildConnectionsArgs> decode_rebuild_args(Json const& value)
{
    return json::decode_struct<RebuildConnectionsArgs>(value, "RebuildConnectionsArgs",
        json::StructOptions(json::ArrayForm::Allowed, json::UnknownFields::Ignored),
        json::field("rootPath", &RebuildConnectionsArgs::root_path));
}

static auto paper_id_args(std::string_view record_name)
{
    return [record_name](Json const& value) { return records::decode_paper_id_args(value, record_name); };
}

static Result<std::shared_ptr<db::IndexDb>> open_index(std::string const& root)
{
    auto db = db::open_index_db(fs::path(root));
    if (!db)
        return std::unexpected(db.error().text());
    return std::move(*db);
}

static Json paper_index_failure(db::IndexError const& error)
{
    return Json(error.text());
}

// ---------------------------------------------------------------------------
// List, detail, search

static Reply papers_list(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", decode_list_args));
    auto const db = QV_TRY(open_index(args.root_path));
    auto page = db::list_papers(*db, args.filter, args.page, args.page_size);
    if (!page)
        return std::unexpected(paper_index_failure(page.error()));
    return db::paper_list_json(std::move(*page));
}

static Reply paper_get(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", paper_id_args("GetArgs")));
    auto const db = QV_TRY(open_index(args.root_path));
    auto paper = db::get_paper_row(*db, args.paper_id);
    if (!paper)
        return std::unexpected(paper_index_failure(paper.error()));
    if (!*paper)
        return Json(nullptr);
    return db::paper_detail_json(**paper);
}

static Reply papers_search_fts(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", db::search_args_from_json));
    auto hits = QV_TRY(db::papers_search_fts(args));
    return db::fts_hits_json(hits);
}

// ---------------------------------------------------------------------------
// Connections

static Reply paper_get_connections(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", paper_id_args("PaperConnectionsArgs")));
    auto const db = QV_TRY(open_index(args.root_path));
    auto connections = db::load_paper_connections(*db, args.paper_id);
    if (!connections)
        return std::unexpected(paper_index_failure(connections.error()));
    return db::paper_connections_json(*connections);
}

static Reply pipeline_rebuild_connections(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", decode_rebuild_args));
    auto stats = services.clock ? pipeline::rebuild_connections_from_disk(fs::path(args.root_path), *services.clock)
                                : pipeline::rebuild_connections_from_disk(fs::path(args.root_path));
    if (!stats)
        return std::unexpected(paper_index_failure(stats.error()));
    return pipeline::connection_rebuild_stats_json(*stats);
}

// ---------------------------------------------------------------------------
// Deletion

namespace {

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

} // namespace

// The folder of `paper_id` when `folder_path` (from the index) names exactly
// the entry `paper_id` of the universe root; nothing otherwise. The index is
// derived data that anyone can edit, so a row pointing elsewhere (a parent
// folder, another universe, the home folder) must not steer a deletion or a
// rewrite there.
static std::optional<PaperFolder> confined_paper_folder(fs::path const& root, std::string_view paper_id,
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

static bool folder_entry_gone(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    return status.type() == fs::file_type::not_found;
}

// Moves the paper's folder to the trash, working on the entry of the root
// folder opened once, so a path component swapped meanwhile cannot redirect
// the move. Never deletes anything for good: a trash that refuses is an error.
static Result<void> trash_paper_folder(PaperFolder const& folder)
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
    if (moved || folder_entry_gone(folder.path()))
        return {};
    return std::unexpected("Failed to trash " + folder.path().string() + ": Error during a `trash` operation: "
        + moved.error());
}

// Takes the deleted id out of the link files of one linking paper; true when
// neither file lists it any more, so its index row may go too.
static bool unlink_from_paper(fs::path const& root, db::InboundLinkPaper const& paper, std::string const& deleted_id)
{
    auto const folder = confined_paper_folder(root, paper.id, paper.folder_path);
    if (!folder) {
        log::warn(kPapersLogTarget, "paper_delete: linking paper's folder is not inside the universe; left alone",
            { log::Field("source_id", paper.id), log::Field("folder_path", paper.folder_path) });
        return false;
    }
    bool clean = true;
    for (auto* remove : { &records::remove_id_from_links_yaml, &records::remove_id_from_links_json }) {
        auto const changed = remove(folder->path(), deleted_id);
        if (!changed) {
            clean = false;
            log::warn(kPapersLogTarget, "paper_delete: failed to rewrite inbound links.yaml",
                { log::Field("source_id", paper.id), log::Field("folder_path", paper.folder_path),
                    log::Field("error", changed.error()) });
        }
    }
    return clean;
}

static Reply paper_delete_preview(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", paper_id_args("GetArgs")));
    auto const db = QV_TRY(open_index(args.root_path));
    auto impact = db->call([&](db::Connection& c) { return db::paper_delete_impact(c, args.paper_id); });
    if (!impact)
        return std::unexpected(paper_index_failure(impact.error()));
    return db::delete_impact_json(*impact);
}

static Reply paper_delete(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", paper_id_args("GetArgs")));
    auto const db = QV_TRY(open_index(args.root_path));
    fs::path const root(args.root_path);

    // The impact and the linking papers are read in one closure, before
    // anything changes: the answer is what the preview showed.
    auto plan = db->call([&](db::Connection& c) -> db::IndexResult<DeletePlan> {
        DeletePlan out;
        out.impact = QV_TRY(db::paper_delete_impact(c, args.paper_id));
        out.linking = QV_TRY(db::list_inbound_link_papers(c, args.paper_id));
        return out;
    });
    if (!plan)
        return std::unexpected(paper_index_failure(plan.error()));

    // The folder is the source of truth, so it goes first; the index follows.
    if (plan->impact.folder_path) {
        auto const folder = confined_paper_folder(root, args.paper_id, *plan->impact.folder_path);
        if (!folder) {
            return std::unexpected(Json("Refusing to delete \"" + *plan->impact.folder_path + "\": a paper's folder "
                + "must be the folder \"" + args.paper_id + "\" directly inside the universe \"" + args.root_path
                + "\". Nothing was deleted."));
        }
        QV_TRY(trash_paper_folder(*folder));
    }

    auto removed = db->call([&](db::Connection& c) { return db::delete_paper_rows(c, args.paper_id); });
    if (!removed)
        return std::unexpected(paper_index_failure(removed.error()));

    // The index reads a paper's links from links.json while people and older
    // versions keep links.yaml; both lose the id, so that a later reindex does
    // not bring the link back. A linking paper whose files are now free of it
    // loses its index row too, so rows and files agree at once.
    std::vector<std::string> unlinked;
    for (auto const& paper : plan->linking) {
        if (unlink_from_paper(root, paper, args.paper_id))
            unlinked.push_back(paper.id);
    }
    if (!unlinked.empty()) {
        auto cleared = db->call([&](db::Connection& c) -> db::IndexResult<void> {
            return db::with_transaction(c, [&]() -> db::IndexResult<void> {
                auto statement = QV_TRY(c.prepare("DELETE FROM links WHERE paper_id = ? AND link = ?"));
                for (auto const& id : unlinked) {
                    QV_TRY(statement.bind(1, id));
                    QV_TRY(statement.bind(2, args.paper_id));
                    QV_TRY(statement.step());
                    statement.reset();
                }
                return {};
            });
        });
        if (!cleared) {
            log::warn(kPapersLogTarget, "paper_delete: could not remove the index's links to the deleted paper",
                { log::Field("id", args.paper_id), log::Field("error", cleared.error().text()) });
        }
    }
    return db::delete_impact_json(plan->impact);
}

void register_paper_commands(Dispatcher& dispatcher, AppServices const& services)
{
    dispatcher.set_handler(CommandId::papers_list, with_services(services, papers_list));
    dispatcher.set_handler(CommandId::paper_get, with_services(services, paper_get));
    dispatcher.set_handler(CommandId::papers_search_fts, with_services(services, papers_search_fts));
    dispatcher.set_handler(CommandId::paper_get_connections, with_services(services, paper_get_connections));
    dispatcher.set_handler(CommandId::pipeline_rebuild_connections,
        with_services(services, pipeline_rebuild_connections));
    dispatcher.set_handler(CommandId::paper_delete_preview, with_services(services, paper_delete_preview));
    dispatcher.set_handler(CommandId::paper_delete, with_services(services, paper_delete));
}

} // namespace quorval
