/*
 * Loads the reply options of a forum and posts replies to it. Both handlers follow the same path:
 * read the argument, obtain a command context for the current account, call the OpenReview routine
 * with that context, and turn its result into JSON. An error at either of the last two calls ends
 * the handler with a rejection built from that error.
 */
#include "commands/openreview/openreview_area.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "openreview/openreview_account.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_cache_dir.h"
#include "openreview/openreview_replies.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quorval {

static Reply openreview_reply_options(OpenReviewArea const& area, CommandCall& call)
{
    auto const forum_id = QV_TRY(call.arg<std::string>("forumId"));
    // Obtained afresh on each call and checked before use; without a context no options are
    // requested.
    auto const command = openreview::openreview_command_context(*area.services.openreview, area.account->dirs());
    if (!command)
        return openreview_error_rejection(command.error());
    auto const options = openreview::load_openreview_reply_options(*area.services.openreview, *command, forum_id);
    if (!options)
        return openreview_error_rejection(options.error());
    return openreview::reply_options_result_json(*options);
}

static Reply openreview_post_reply(OpenReviewArea const& area, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<openreview::PostReplyArgs>("args"));
    auto const command = openreview::openreview_command_context(*area.services.openreview, area.account->dirs());
    if (!command)
        return openreview_error_rejection(command.error());
    // The refresher is bound to the same account folder as the context, so a refresh made through
    // it lands in the cache of the account that posts.
    auto const posted = openreview::post_openreview_reply(*area.services.openreview, *command, args,
        openreview::openreview_forum_refresher(*area.services.openreview, command->account_dir));
    if (!posted)
        return openreview_error_rejection(posted.error());
    return openreview::post_reply_result_json(*posted);
}

void register_openreview_reply_commands(AreaSetup& setup, OpenReviewArea const& area)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::openreview_reply_options, with_area(area, openreview_reply_options));
    dispatcher.set_handler(CommandId::openreview_post_reply, with_area(area, openreview_post_reply));
}

} // namespace quorval
