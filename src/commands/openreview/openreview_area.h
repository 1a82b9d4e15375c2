// The OpenReview commands, bound in one place: each group of bodies has its
// own registration, which register_openreview_area calls.
#pragma once

#include "base/json.h"
#include "services/app_services.h"

#include <expected>
#include <memory>

namespace quorval::openreview {
class OpenReviewAccountState;
struct OpenReviewError;
class PendingMfaSignIns;
}

namespace quorval {

class AreaSetup;
class CommandCall;

/// What the account, sign-in, forum and reply commands work with: the
/// services, and the account the area keeps (the session this process holds
/// and whether it is remembered, and the sign-ins waiting for their
/// two-factor code, in memory only).
struct OpenReviewArea {
    AppServices services;
    std::shared_ptr<openreview::OpenReviewAccountState> account;
    std::shared_ptr<openreview::PendingMfaSignIns> pending_mfa;
};

/// A body that takes the area first, bound to `area`.
template <class Body>
[[nodiscard]] auto with_area(OpenReviewArea const& area, Body body)
{
    return [area, body](CommandCall& call) { return body(area, call); };
}

/// The rejection of a command's call that failed with `error`: its JSON
/// object ("code", "message", "status", "retryAfterSecs"), unchanged.
[[nodiscard]] std::unexpected<Json> openreview_error_rejection(openreview::OpenReviewError const& error);

/// The account view and sign-out (openreview_account_commands.cpp).
void register_openreview_account_commands(AreaSetup& setup, OpenReviewArea const& area);

/// `openreview_sign_in`, `openreview_mfa_send_code` and `openreview_mfa_verify`
/// (openreview_signin_commands.cpp).
void register_openreview_signin_commands(AreaSetup& setup, OpenReviewArea const& area);

/// `openreview_import` and `paper_attach_openreview` (openreview_imports.cpp):
/// each hands its arguments to the core's routine and answers its result
/// record; neither fails as a command once its arguments read.
void register_openreview_import_commands(AreaSetup& setup);

/// `openreview_cached_digests`, `openreview_cached_forum`, `openreview_mark_seen`,
/// `openreview_refresh_forum` and `openreview_list_submissions`
/// (openreview_forum_commands.cpp). The three that read this device's cache
/// never fail: without an account folder they answer [] or null.
void register_openreview_forum_commands(AreaSetup& setup, OpenReviewArea const& area);

/// `openreview_reply_options` and `openreview_post_reply`
/// (openreview_reply_commands.cpp): both ask the server with the signed-in
/// session and fail with the OpenReview error's JSON.
void register_openreview_reply_commands(AreaSetup& setup, OpenReviewArea const& area);

} // namespace quorval
