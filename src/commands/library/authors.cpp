#include "commands/library/authors.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "commands/library/duplicates.h"
#include "db/author_edits.h"
#include "db/author_merge.h"
#include "db/authors.h"
#include "db/index_db.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorval {

// ---------------------------------------------------------------------------
// Argument records

namespace {

struct ListAuthorsArgs {
    std::string root_path;
};

struct GetAuthorArgs {
    std::string root_path;
    std::string author_id;
};

struct SetPaperAuthorsArgs {
    std::string root_path;
    std::string paper_id;
    std::vector<std::string> authors;
};

struct MergeAuthorsArgs {
    std::string root_path;
    std::string keep_id;
    std::string merge_id;
};

} // namespace

} // namespace quorval

namespace quorval::json {

template <>
struct Record<ListAuthorsArgs> {
    static constexpr auto description = describe<ListAuthorsArgs>("ListAuthorsArgs", ArrayForm::Allowed,
        field("rootPath", &ListAuthorsArgs::root_path));
};

template <>
struct Record<GetAuthorArgs> {
    static constexpr auto description = describe<GetAuthorArgs>("GetAuthorArgs", ArrayForm::Allowed,
        field("rootPath", &GetAuthorArgs::root_path), field("authorId", &GetAuthorArgs::author_id));
};

template <>
struct Record<SetPaperAuthorsArgs> {
    static constexpr auto description = describe<SetPaperAuthorsArgs>("SetPaperAuthorsArgs", ArrayForm::Allowed,
        field("rootPath", &SetPaperAuthorsArgs::root_path), field("paperId", &SetPaperAuthorsArgs::paper_id),
        field("authors", &SetPaperAuthorsArgs::authors));
};

template <>
struct Record<MergeAuthorsArgs> {
    static constexpr auto description = describe<MergeAuthorsArgs>("MergeAuthorsArgs", ArrayForm::Allowed,
        field("rootPath", &MergeAuthorsArgs::root_path), field("keepId", &MergeAuthorsArgs::keep_id),
        field("mergeId", &MergeAuthorsArgs::merge_id));
};

} // namespace quorval::json

namespace quorval {

template <class Args>
static Result<Args> read_args(CommandCall const& call)
{
    return call.arg_read_by("args", [](Json const& value) { return json::decode<Args>(value); });
}

// The profile operations refuse with sentences of their own ("Author x not
// found"); those reach the window as they are, not in the index's wrapping.
static Json author_index_failure(db::IndexError const& error)
{
    return Json(error.kind == db::IndexError::Kind::Other ? error.message : error.text());
}

/// Runs `query` on the universe's index; its result, or the index's text.
template <class Query>
static auto on_index(std::string const& root, Query query)
    -> std::expected<typename std::invoke_result_t<Query, db::Connection&>::value_type, Json>
{
    auto db = db::open_index_db(root);
    if (!db.has_value())
        return std::unexpected(Json(db.error().text()));
    auto answer = (*db)->call(std::move(query));
    if (!answer.has_value())
        return std::unexpected(author_index_failure(answer.error()));
    if constexpr (std::is_void_v<typename decltype(answer)::value_type>)
        return {};
    else
        return std::move(*answer);
}

template <class T>
static Json json_array(std::vector<T> const& items)
{
    Json array = Json::array();
    for (auto const& item : items)
        array.push_back(db::to_json(item));
    return array;
}

// ---------------------------------------------------------------------------
// Bodies

static Reply authors_list(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(read_args<ListAuthorsArgs>(call));
    auto const items = QV_TRY(on_index(args.root_path, [](db::Connection& c) { return db::list_author_profiles(c); }));
    return json_array(items);
}

static Reply author_get(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(read_args<GetAuthorArgs>(call));
    auto const profile = QV_TRY(
        on_index(args.root_path, [&](db::Connection& c) { return db::get_author_profile(c, args.author_id); }));
    if (!profile.has_value())
        return Json(nullptr);
    return db::to_json(*profile);
}

static Reply author_papers(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(read_args<GetAuthorArgs>(call));
    auto const papers = QV_TRY(
        on_index(args.root_path, [&](db::Connection& c) { return db::list_author_papers(c, args.author_id); }));
    return json_array(papers);
}

static Reply author_anomalies(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(read_args<ListAuthorsArgs>(call));
    auto const found
        = QV_TRY(on_index(args.root_path, [](db::Connection& c) { return db::find_author_anomalies(c); }));
    return json_array(found);
}

static Reply author_delete(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(read_args<GetAuthorArgs>(call));
    QV_TRY(on_index(args.root_path, [&](db::Connection& c) { return db::delete_author_profile(c, args.author_id); }));
    return Json(nullptr);
}

static Reply author_merge(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(read_args<MergeAuthorsArgs>(call));
    // The index is opened first, so a universe that cannot be opened reports
    // that, even for a merge that would be refused.
    auto db = db::open_index_db(args.root_path);
    if (!db.has_value())
        return std::unexpected(Json(db.error().text()));
    if (auto checked = db::check_author_merge_ids(args.keep_id, args.merge_id); !checked.has_value())
        return std::unexpected(Json(checked.error()));
    auto merged = (*db)->call(
        [&](db::Connection& c) { return db::merge_author_profiles(c, args.keep_id, args.merge_id); });
    if (!merged.has_value())
        return std::unexpected(author_index_failure(merged.error()));
    return Json(nullptr);
}

static Reply paper_set_authors(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_args<SetPaperAuthorsArgs>(call));
    if (auto done = db::set_paper_authors_in_universe(*services.paper_folder_locks, args.root_path, args.paper_id,
            args.authors);
        !done.has_value())
        return std::unexpected(Json(done.error()));
    return Json(nullptr);
}

void register_author_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::authors_list, with_services(services, authors_list));
    dispatcher.set_handler(CommandId::author_get, with_services(services, author_get));
    dispatcher.set_handler(CommandId::author_papers, with_services(services, author_papers));
    dispatcher.set_handler(CommandId::author_anomalies, with_services(services, author_anomalies));
    dispatcher.set_handler(CommandId::author_delete, with_services(services, author_delete));
    dispatcher.set_handler(CommandId::author_merge, with_services(services, author_merge));
    dispatcher.set_handler(CommandId::paper_set_authors, with_services(services, paper_set_authors));
    register_duplicate_commands(setup);
}

} // namespace quorval
