/*
 * Answers the forum commands in two ways. The cached digests, the cached forum and the seen mark
 * need just an account folder on this device, and give an empty array or null when there is none.
 * Refreshing a forum and listing submissions first obtain a command context, and any error from
 * that or from the request itself becomes a rejection carrying the error's JSON. Successful values
 * other than the plain nulls pass through one check that they can be serialised before they are
 * returned.
 */
#include "commands/openreview/openreview_area.h"

#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "openreview/openreview_account.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_cache.h"
#include "openreview/openreview_cache_dir.h"
#include "openreview/openreview_submissions.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace quorval {

// The answer as it will be written: a value that can't be (text that is not
// UTF-8) fails the call with the writer's message instead of going nowhere.
static Reply openreview_forum_answer(Json value)
{
    // The text is thrown away; the call is made for its exception. By default nlohmann's dump
    // throws on strings that are not valid UTF-8.
    try {
        (void)value.dump();
    } catch (std::exception const& failure) {
        return std::unexpected(Json(std::string(failure.what())));
    }
    return value;
}

// The account folder of the session this process holds, expired or not: the
// device-only commands answer from the cache without asking for a session.
static std::optional<std::filesystem::path> openreview_forum_account_dir(OpenReviewArea const& area)
{
    return openreview::openreview_account_cache_dir(*area.services.openreview, area.account->dirs());
}

static Reply openreview_cached_digests(OpenReviewArea const& area, CommandCall&)
{
    // Starts as an array, not null, so the front end gets [] both without an account folder and
    // with an empty cache.
    Json digests = Json::array();
    if (auto const dir = openreview_forum_account_dir(area)) {
        for (auto const& digest : openreview::list_cached_forum_digests(*dir))
            digests.push_back(openreview::forum_digest_json(digest));
    }
    return openreview_forum_answer(std::move(digests));
}

static Reply openreview_cached_forum(OpenReviewArea const& area, CommandCall& call)
{
    auto const forum_id = QV_TRY(call.arg<std::string>("forumId"));
    auto const dir = openreview_forum_account_dir(area);
    // The id is checked before it is used to build a file path. A malformed id gets the same null
    // as a forum that is not cached.
    if (!dir || !openreview::is_openreview_forum_id(forum_id))
        return Json(nullptr);
    auto const snapshot = openreview::read_forum_snapshot(openreview::openreview_forum_file(*dir, forum_id));
    // A missing snapshot and one that yields no view both end as an empty optional, and so as
    // null.
    auto const forum = snapshot ? openreview::forum_view_from_snapshot(*snapshot) : std::nullopt;
    if (!forum)
        return Json(nullptr);
    return openreview_forum_answer(openreview::cached_forum_json(*forum));
}

// Records that the user has seen a forum and answers its updated digest, or null when there is no
// account folder or no digest comes back.
static Reply openreview_mark_seen(OpenReviewArea const& area, CommandCall& call)
{
    auto const forum_id = QV_TRY(call.arg<std::string>("forumId"));
    auto const dir = openreview_forum_account_dir(area);
    if (!dir)
        return Json(nullptr);
    // Taken before waiting for the forum's lock: the user saw the forum now,
    // not when a refresh holding the lock is done.
    auto const seen_at = area.services.openreview->now_ms();
    // Works under the forum_files object of the shared OpenReview service, with the time taken
    // above passed in so that waiting can't shift it.
    auto const digest = openreview::mark_openreview_forum_seen(area.services.openreview->forum_files(), *dir, forum_id,
        seen_at);
    if (!digest)
        return Json(nullptr);
    return openreview_forum_answer(openreview::forum_digest_json(*digest));
}

static Reply openreview_refresh_forum(OpenReviewArea const& area, CommandCall& call)
{
    auto const forum_id = QV_TRY(call.arg<std::string>("forumId"));
    auto const command = openreview::openreview_command_context(*area.services.openreview, area.account->dirs());
    if (!command)
        return openreview_error_rejection(command.error());
    // Uses the account folder from the context just obtained, not a separate look-up, so the
    // refresh works on the account the context was made for.
    auto const refreshed = openreview::refresh_openreview_forum(*area.services.openreview, command->account_dir, forum_id);
    if (!refreshed)
        return openreview_error_rejection(refreshed.error());
    return openreview_forum_answer(openreview::forum_refresh_result_json(*refreshed));
}

static Reply openreview_list_submissions(OpenReviewArea const& area, CommandCall&)
{
    auto const command = openreview::openreview_command_context(*area.services.openreview, area.account->dirs());
    if (!command)
        return openreview_error_rejection(command.error());
    auto const listed = openreview::list_openreview_submissions(*area.services.openreview, *command);
    if (!listed)
        return openreview_error_rejection(listed.error());
    return openreview_forum_answer(openreview::submission_list_json(*listed));
}

// Each handler keeps its own copy of the area; the account and pending sign-ins inside are shared
// pointers, so the copies see the same state.
void register_openreview_forum_commands(AreaSetup& setup, OpenReviewArea const& area)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::openreview_cached_digests, with_area(area, openreview_cached_digests));
    dispatcher.set_handler(CommandId::openreview_cached_forum, with_area(area, openreview_cached_forum));
    dispatcher.set_handler(CommandId::openreview_mark_seen, with_area(area, openreview_mark_seen));
    dispatcher.set_handler(CommandId::openreview_refresh_forum, with_area(area, openreview_refresh_forum));
    dispatcher.set_handler(CommandId::openreview_list_submissions, with_area(area, openreview_list_submissions));
}

} // namespace quorval
