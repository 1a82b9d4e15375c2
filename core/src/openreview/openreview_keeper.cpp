/*
 * Joins two hooks in the request context to the work of bringing a session back. Each hook reaches
 * the keeper through a weak pointer, and the keeper passes its account and its event sink to free
 * functions that hold no state of their own. A renewal tries the refresh first and the password
 * second; in both, a new token counts only once a profile fetch has turned it into a session. The
 * account is the shared state: a renewal that works tries to save to it, and a refused password is
 * dropped from it. The mutex guards only the sink pointer.
 */
#include "openreview/openreview_keeper.h"

#include "base/json_strict.h"
#include "base/log.h"
#include "base/utf8.h"
#include "events/event_sink.h"
#include "openreview/openreview_account.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_signin.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval::openreview {

namespace {

constexpr std::string_view kKeeperLogTarget = "orvantis_core::fetch::openreview_keeper";

struct KeeperSessionEvent {
    std::string state;
};

Json to_json(KeeperSessionEvent const& event)
{
    return Json { { "state", event.state } };
}

// Takes a null sink and then drops the event, so a renewal needs no window to run.
void tell_windows(events::EventSink* events, std::string state)
{
    if (events)
        events::emit_core_event(*events, kOpenReviewSessionEvent, KeeperSessionEvent { std::move(state) });
}

// The refresh of the stored token: the new token, or none when the server
// refused it or sent none.
std::optional<std::string> refresh_openreview_token(OpenReviewContext& context, std::string const& token)
{
    auto answer = openreview_send_direct(context, "POST", "/refreshToken", token);
    std::optional<OpenReviewError> refused;
    // An HTTP refusal arrives here as an answer, not as an error, so a status outside 200-299 is
    // turned into one; both kinds of failure then share the one log entry below.
    if (!answer)
        refused = std::move(answer.error());
    else if (answer->status < 200 || answer->status > 299)
        refused = openreview_error_from_response(answer->status, answer->body, true, answer->retry_after_secs);
    if (refused) {
        log::debug(kKeeperLogTarget, "openreview: refresh refused",
            { { "code", std::string(openreview_error_code_text(refused->code)) } });
        return std::nullopt;
    }
    return openreview_refreshed_token(answer->body);
}

enum class PasswordSignIn { Renewed, NeedsCode, Failed };

// The session is set only with Renewed. The default kind is Failed, which is what makes a bare
// `return {}` a failure.
struct PasswordOutcome {
    PasswordSignIn kind = PasswordSignIn::Failed;
    std::optional<OpenReviewSession> session;
};

PasswordOutcome sign_in_again(OpenReviewContext& context, OpenReviewAccountState& account,
    OpenReviewStoredPassword const& remembered)
{
    Json body = Json::object();
    // Only the address is trimmed; the password goes out exactly as it was saved, since spaces can
    // be part of it.
    body["id"] = std::string(trim_unicode_white_space(remembered.email));
    body["password"] = remembered.password;
    body["expiresIn"] = kOpenReviewLoginExpiresInSecs;
    auto answer = openreview_post(context, "/login", body, OpenReviewAuth::Anonymous);
    auto outcome = answer ? parse_openreview_login_response(*answer)
                          : std::expected<OpenReviewLoginOutcome, OpenReviewError>(std::unexpected(answer.error()));
    if (!outcome) {
        log::warn(kKeeperLogTarget, "openreview: renewing with the saved password failed",
            { { "code", std::string(openreview_error_code_text(outcome.error().code)) } });
        // Only a refusal of the password itself makes it useless; a lost
        // connection leaves it for the next run.
        if (outcome.error().code == OpenReviewErrorCode::Invalid)
            forget_stored_openreview_password(account);
        return {};
    }
    // A challenge needs a code from the user, so the run stops here and the saved password stays.
    if (std::holds_alternative<OpenReviewLoginChallenge>(*outcome))
        return { PasswordSignIn::NeedsCode, std::nullopt };

    auto const& token = std::get<OpenReviewLoginToken>(*outcome);
    auto session = fetch_openreview_profile(context, token.token, token.profile_id_hint);
    // The password was accepted and only the profile is lacking, so this failure doesn't forget
    // it.
    if (!session)
        return {};
    if (session->email.empty())
        session->email = remembered.email;
    (void)save_openreview_session(account, *session);
    // The result of the save is ignored on purpose: the session is good for this run even when the
    // store can't keep it.
    return { PasswordSignIn::Renewed, std::move(*session) };
}

} // namespace

std::optional<std::string> openreview_refreshed_token(std::string_view body)
{
    // With a repeated member the last one counts: {"token":"a","token":"b"} gives "b".
    auto const parsed = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto const it = parsed->find("token");
    if (it == parsed->end() || !it->is_string() || it->get_ref<std::string const&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<OpenReviewSession> restore_openreview_session(OpenReviewAccountState& account)
{
    auto loaded = load_stored_openreview_session(account);
    if (!loaded)
        return std::nullopt;
    return std::move(*loaded);
}

std::optional<OpenReviewSession> renew_openreview_session(OpenReviewContext& context,
    OpenReviewAccountState& account, events::EventSink* events)
{
    auto stored = restore_openreview_session(account);
    // Without a credential store (or with an empty one) the held session is
    // all there is to renew from.
    if (!stored)
        stored = context.sessions().current();

    // A session that ends exactly now counts as expired. The refresh is then skipped and the run
    // goes straight to the password.
    if (stored && stored->expires_at_ms > context.now_ms()) {
        if (auto const token = refresh_openreview_token(context, stored->token)) {
            if (auto session = fetch_openreview_profile(context, *token, stored->profile_id)) {
                if (session->email.empty())
                    session->email = stored->email;
                // A refresh has to gain time. If the stored session ends at 9000 and the new one
                // at 9000 too, the new one is neither saved nor returned, and the password is
                // tried instead.
                if (session->expires_at_ms > stored->expires_at_ms) {
                    (void)save_openreview_session(account, *session);
                    return std::move(*session);
                }
            }
        }
    }

    auto remembered = load_stored_openreview_password(account);
    // Two levels to check: the load itself can fail, or it can succeed and find no password.
    if (remembered && *remembered) {
        auto outcome = sign_in_again(context, account, **remembered);
        switch (outcome.kind) {
        case PasswordSignIn::Renewed:
            return std::move(outcome.session);
        case PasswordSignIn::NeedsCode:
            tell_windows(events, "needs-code");
            return std::nullopt;
        case PasswordSignIn::Failed:
            break;
        }
    }

    // The held session and the clock are read afresh, because the requests above took time.
    auto const held = context.sessions().current();
    auto const now = context.now_ms();
    // Both sessions must still run for "expiring". At 5000, a held session ending at 6000 beside a
    // stored one ending at 4000 is reported as "expired".
    bool const still_valid = held && held->expires_at_ms > now && stored && stored->expires_at_ms > now;
    tell_windows(events, still_valid ? "expiring" : "expired");
    return std::nullopt;
}

OpenReviewSessionKeeper::OpenReviewSessionKeeper(std::shared_ptr<OpenReviewAccountState> account)
    : m_account(std::move(account))
{
}

void OpenReviewSessionKeeper::set_events(std::shared_ptr<events::EventSink> events)
{
    std::lock_guard lock(m_mutex);
    m_events = std::move(events);
}

std::shared_ptr<events::EventSink> OpenReviewSessionKeeper::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::optional<OpenReviewSession> OpenReviewSessionKeeper::restore()
{
    return restore_openreview_session(*m_account);
}

std::optional<OpenReviewSession> OpenReviewSessionKeeper::renew(OpenReviewContext& context)
{
    // A copy of the sink for the run, so a sink replaced meanwhile stays alive to its end.
    auto const sink = events();
    // The lock is already released here, so set_events doesn't have to wait for the requests of a
    // renewal.
    return renew_openreview_session(context, *m_account, sink.get());
}

void install_openreview_session_keeper(std::shared_ptr<OpenReviewContext> const& context,
    std::shared_ptr<OpenReviewSessionKeeper> const& keeper)
{
    // The keeper's account shares the context's session holder, so holding
    // the keeper here would make a cycle that frees neither; the services own
    // the keeper, and a hook whose keeper has gone finds no session.
    std::weak_ptr<OpenReviewSessionKeeper> const weak = keeper;
    context->install_session_restorer([weak]() -> std::optional<OpenReviewSession> {
        // The locked pointer keeps the keeper alive until the restore returns, even if its owner
        // lets go meanwhile.
        auto const held = weak.lock();
        return held ? held->restore() : std::nullopt;
    });
    // The hook lives inside the context, so the context outlives every call of it.
    context->install_session_renewer([weak, raw = context.get()]() -> std::optional<OpenReviewSession> {
        auto const held = weak.lock();
        return held ? held->renew(*raw) : std::nullopt;
    });
}

} // namespace quorval::openreview
