#include "commands/library/papers.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "db/connections.h"
#include "db/index_db.h"
#include "db/paper_delete.h"
#include "db/paper_list.h"
#include "db/paper_reads.h"
#include "db/search.h"
#include "dispatch/dispatcher.h"
#include "library/paper_delete.h"
#include "pipeline/connection_rebuild.h"
#include "records/neighbour_args.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace quorval {

namespace fs = std::filesystem;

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

static Reply paper_delete_preview(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", paper_id_args("GetArgs")));
    auto const db = QV_TRY(open_index(args.root_path));
    auto impact = db->call([&](db::Connection& c) { return db::paper_delete_impact(c, args.paper_id); });
    if (!impact)
        return std::unexpected(paper_index_failure(impact.error()));
    return db::delete_impact_json(*impact);
}

static Reply paper_delete(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", paper_id_args("GetArgs")));
    auto const db = QV_TRY(open_index(args.root_path));
    auto const impact
        = QV_TRY(library::delete_paper(*services.paper_folder_locks, *db, fs::path(args.root_path), args.paper_id));
    return db::delete_impact_json(impact);
}

void register_paper_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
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
