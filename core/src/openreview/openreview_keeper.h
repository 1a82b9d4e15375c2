// The session keeper: brings the OpenReview session back after a restart and
// renews it before it runs out, without the user's help. It is a restorer
// (the session kept in the credential store) and a renewer (a refresh of the
// stored token, else a new sign-in with the remembered password) that the
// request layer calls when a request needs a session; nothing runs on a
// timer. When it can't renew it tells the windows through the event
// "openreview:session" with the state "expiring", "expired" or "needs-code".
#pragma once

#include "openreview/openreview_session.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::events {
class EventSink;
}

namespace quorval::openreview {

class OpenReviewAccountState;
class OpenReviewContext;

/// The new token of a "/refreshToken" answer: its member "token" when that
/// is a non-empty text; none for anything else, JSON or not.
[[nodiscard]] std::optional<std::string> openreview_refreshed_token(std::string_view body);

/// The session kept in the credential store, or none on any failure (no
/// entry, unreadable text, a store that fails or does not answer).
[[nodiscard]] std::optional<OpenReviewSession> restore_openreview_session(OpenReviewAccountState& account);

/// One renewal run; none when nothing renewed, after the event told why.
/// Works from the stored session, or from the held one when the store has
/// none (a machine without a credential store still renews). Never fails.
[[nodiscard]] std::optional<OpenReviewSession> renew_openreview_session(OpenReviewContext& context,
    OpenReviewAccountState& account, events::EventSink* events);

/// What the application keeps of the keeper: where its events go, attached
/// once the windows' shell is ready (events before that are dropped).
class OpenReviewSessionKeeper {
public:
    explicit OpenReviewSessionKeeper(std::shared_ptr<OpenReviewAccountState> account);

    void set_events(std::shared_ptr<events::EventSink> events);
    [[nodiscard]] std::shared_ptr<events::EventSink> events() const;

    [[nodiscard]] std::optional<OpenReviewSession> restore();
    [[nodiscard]] std::optional<OpenReviewSession> renew(OpenReviewContext& context);

private:
    std::shared_ptr<OpenReviewAccountState> m_account;
    mutable std::mutex m_mutex;
    std::shared_ptr<events::EventSink> m_events;
};

/// Installs the keeper's restorer, then its renewer, into `context` (a
/// context that has them already keeps its own). The hooks hold the keeper
/// weakly: its owner (the services) keeps it alive.
void install_openreview_session_keeper(std::shared_ptr<OpenReviewContext> const& context,
    std::shared_ptr<OpenReviewSessionKeeper> const& keeper);

} // namespace quorval::openreview
