/*
 * Connects the password sign-in and the two-factor steps to the OpenReview sign-in routines. A
 * sign-in and a later code check are separate calls, linked by the pending token the front end
 * sends back and by the pending sign-ins held in the area. Sending a code needs just the token and
 * the OpenReview service.
 */
#include "commands/openreview/openreview_area.h"

#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "openreview/openreview_signin.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quorval {

// Bundles the service, the account and the pending sign-ins for one call. The area must outlive
// the result if these are held by reference.
static openreview::OpenReviewSignIn openreview_signin_parts(OpenReviewArea const& area)
{
    return { *area.services.openreview, *area.account, *area.pending_mfa };
}

// A refused sign-in is an answer of kind "failed", not a failed call.
static Reply openreview_sign_in(OpenReviewArea const& area, CommandCall& call)
{
    auto const email = QV_TRY(call.arg<std::string>("email"));
    auto const password = QV_TRY(call.arg<std::string>("password"));
    auto const remember = QV_TRY(call.arg<bool>("rememberPassword"));
    // The flag becomes a named enum value, so true is passed on as RememberPassword::Yes.
    return openreview::openreview_sign_in_result_json(openreview::openreview_sign_in(openreview_signin_parts(area), email,
        password, remember ? openreview::RememberPassword::Yes : openreview::RememberPassword::No));
}

static Reply openreview_mfa_send_code(OpenReviewArea const& area, CommandCall& call)
{
    auto const pending_token = QV_TRY(call.arg<std::string>("pendingToken"));
    auto const sent = openreview::openreview_mfa_send_code(*area.services.openreview, pending_token);
    if (!sent)
        return std::unexpected(openreview::openreview_error_json(sent.error()));
    return Json(nullptr);
}

// Takes the token together with the method and code, and answers in the same result format as the
// first sign-in, so the front end can read both alike.
static Reply openreview_mfa_verify(OpenReviewArea const& area, CommandCall& call)
{
    auto const pending_token = QV_TRY(call.arg<std::string>("pendingToken"));
    auto const method = QV_TRY(call.arg<std::string>("method"));
    auto const code = QV_TRY(call.arg<std::string>("code"));
    return openreview::openreview_sign_in_result_json(
        openreview::openreview_mfa_verify(openreview_signin_parts(area), pending_token, method, code));
}

// The handlers hold copies of the area that share one PendingMfaSignIns object, which lets the
// verify call find what an earlier sign-in left there.
void register_openreview_signin_commands(AreaSetup& setup, OpenReviewArea const& area)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::openreview_sign_in, with_area(area, openreview_sign_in));
    dispatcher.set_handler(CommandId::openreview_mfa_send_code, with_area(area, openreview_mfa_send_code));
    dispatcher.set_handler(CommandId::openreview_mfa_verify, with_area(area, openreview_mfa_verify));
}

} // namespace quorval
