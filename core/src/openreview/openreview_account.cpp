/*
 * Keeps the OpenReview account across runs in two credential store entries and builds the account
 * view from them. Store calls go through run_keychain_task to run_on_keychain_worker, which hands
 * them to the blocking pool and waits for a one-shot result under a time limit. Loading or saving
 * the session also updates the session_remembered flag that openreview_account_view reads, so the
 * store call has to come before the view. Signing out clears the held session first, then the
 * store entries, then the cache folder, and sends its event last.
 */
#include "openreview/openreview_account.h"

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/runtime.h"
#include "events/event_sink.h"
#include "openreview/openreview_cache_dir.h"
#include "platform/credential_store.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <system_error>
#include <utility>

namespace quorval::openreview {

namespace {

constexpr std::string_view kAccountLogTarget = "orvantis_core::fetch::openreview";

struct OpenReviewSessionEvent {
    std::string state;
};

Json to_json(OpenReviewSessionEvent const& event)
{
    return Json { { "state", event.state } };
}

// The call runs on the blocking pool; the wait is on the state's clock. The
// call owns a reference to the store, so a call that outlives its waiter
// still has a store to finish on.
template <class T>
Result<T> run_on_keychain_worker(OpenReviewAccountState& state,
    std::move_only_function<Result<T>(platform::CredentialStore&)> call)
{
    auto [sender, receiver] = rt::oneshot<Result<T>>();
    state.runtime().spawn_blocking(
        [store = state.store(), call = std::move(call), sender = std::move(sender)]() mutable {
            // Whatever the call throws becomes an error result, so the exception stays off the
            // pool's thread and the waiter learns the reason instead of seeing a call that was
            // dropped.
            try {
                sender.send(call(*store));
            } catch (std::exception const& failure) {
                sender.send(std::unexpected(std::string("keychain task failed: ") + failure.what()));
            } catch (...) {
                sender.send(std::unexpected(std::string("keychain task failed: unknown failure")));
            }
        });
    auto outcome = receiver.wait_for(state.keychain_limit(), state.clock());
    if (outcome.has_value())
        return std::move(*outcome);
    if (outcome.error() == rt::RecvError::TimedOut)
        return std::unexpected(std::string("the keychain didn't answer"));
    // The pool dropped the call without running it (the runtime is shutting down).
    return std::unexpected(std::string("keychain task failed: the call was dropped before it ran"));
}

} // namespace

} // namespace quorval::openreview

namespace quorval::json {

// The specialisation has to stand in quorval::json and ahead of openreview_account_json, whose
// json::encode call uses it; that is why the openreview namespace closes and opens again around
// it.
template <>
struct Record<openreview::OpenReviewAccount> {
    using S = openreview::OpenReviewAccount;
    static constexpr auto description = describe<S>("OpenReviewAccount", ArrayForm::Refused,
        field("profileId", &S::profile_id), field("name", &S::name), field("email", &S::email),
        field("usernames", &S::usernames), field("expiresAtMs", &S::expires_at_ms), field("expired", &S::expired),
        field("remembered", &S::remembered), field("passwordRemembered", &S::password_remembered));
};

} // namespace quorval::json

namespace quorval::openreview {

Json openreview_account_json(OpenReviewAccount const& account)
{
    return json::encode(account);
}

// The runtime is kept by address and must outlive this state. The clock is dereferenced without a
// check by now_ms and by the keychain wait, so it must not be null.
OpenReviewAccountState::OpenReviewAccountState(rt::Runtime& runtime, std::shared_ptr<platform::CredentialStore> store,
    std::shared_ptr<rt::Clock> clock, platform::AppDirs dirs, std::shared_ptr<OpenReviewSessionHolder> sessions)
    : m_runtime(&runtime)
    , m_store(std::move(store))
    , m_clock(std::move(clock))
    , m_dirs(std::move(dirs))
    , m_sessions(sessions ? std::move(sessions) : std::make_shared<OpenReviewSessionHolder>())
{
}

std::int64_t OpenReviewAccountState::now_ms() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock->system_now().time_since_epoch()).count();
}

bool openreview_session_valid(OpenReviewAccountState const& state)
{
    auto const held = state.sessions().current();
    // The comparison is strict: a session expiring at 5000 is valid at 4999 and no longer at 5000.
    // openreview_account_view uses the exact opposite (<=), so the two agree at the boundary.
    return held && held->expires_at_ms > state.now_ms();
}

Result<std::optional<std::string>> run_keychain_task(OpenReviewAccountState& state,
    std::move_only_function<std::optional<std::string>(platform::CredentialStore&)> call)
{
    return run_on_keychain_worker<std::optional<std::string>>(state,
        [call = std::move(call)](platform::CredentialStore& store) mutable -> Result<std::optional<std::string>> {
            return call(store);
        });
}

Result<void> run_keychain_task(OpenReviewAccountState& state,
    std::move_only_function<Result<void>(platform::CredentialStore&)> call)
{
    return run_on_keychain_worker<void>(state, std::move(call));
}

static Result<std::optional<std::string>> read_openreview_entry(OpenReviewAccountState& state, std::string_view entry)
{
    // After a time-out the call may still run when this function has returned. The captured view
    // stays good because the callers pass entry names that are compile-time constants; a name
    // built at run time would have to be captured as a string.
    return run_keychain_task(state, [entry](platform::CredentialStore& store) {
        return platform::app_keychain_get(store, entry);
    });
}

Result<std::optional<OpenReviewSession>> load_stored_openreview_session(OpenReviewAccountState& state)
{
    // A time-out or a call that threw leaves here as an error, while a missing entry or unreadable
    // text is a success holding nothing.
    auto const text = QV_TRY(read_openreview_entry(state, kOpenReviewSessionEntry));
    if (!text)
        return std::nullopt;
    auto session = parse_openreview_session(*text);
    if (!session)
        return std::nullopt;
    // Only the flag changes here. The session goes back to the caller and is not put into the
    // session holder.
    state.set_session_remembered(true);
    return std::move(*session);
}

Result<void> save_openreview_session(OpenReviewAccountState& state, OpenReviewSession const& session)
{
    // The text is built in the capture, on the calling thread. The worker therefore never touches
    // `session`, a reference that may be gone once a timed-out call gets to run.
    auto saved = run_keychain_task(state, [text = openreview_session_json_text(session)](platform::CredentialStore& store) {
        return platform::app_keychain_set_checked(store, kOpenReviewSessionEntry, text);
    });
    // Set on failure too, so a flag left true by an earlier save or load drops to false when the
    // newer session could not be stored.
    state.set_session_remembered(saved.has_value());
    if (!saved)
        log::warn(kAccountLogTarget, "openreview: session not saved to the keychain; kept for this run only");
    return saved;
}

Result<void> delete_stored_openreview_session(OpenReviewAccountState& state)
{
    return run_keychain_task(state, [](platform::CredentialStore& store) {
        return platform::app_keychain_delete(store, kOpenReviewSessionEntry);
    });
}

Result<std::optional<OpenReviewStoredPassword>> load_stored_openreview_password(OpenReviewAccountState& state)
{
    auto const text = QV_TRY(read_openreview_entry(state, kOpenReviewPasswordEntry));
    if (!text)
        return std::nullopt;
    auto stored = parse_openreview_stored_password(*text);
    if (!stored)
        return std::nullopt;
    return std::move(*stored);
}

Result<void> save_stored_openreview_password(OpenReviewAccountState& state, OpenReviewStoredPassword const& stored)
{
    // As with the session, the text is made before the call is handed over, so the worker does not
    // depend on `stored` staying alive.
    return run_keychain_task(state,
        [text = openreview_stored_password_json_text(stored)](platform::CredentialStore& store) {
            return platform::app_keychain_set_checked(store, kOpenReviewPasswordEntry, text);
        });
}

void forget_stored_openreview_password(OpenReviewAccountState& state)
{
    (void)run_keychain_task(state, [](platform::CredentialStore& store) {
        return platform::app_keychain_delete(store, kOpenReviewPasswordEntry);
    });
}

OpenReviewAccount openreview_account_view(OpenReviewAccountState& state, OpenReviewSession const& session)
{
    // Two layers are checked below: the outer result fails when the store did not answer, the
    // inner optional is empty when no readable password is there. Both give password_remembered =
    // false.
    auto const stored = load_stored_openreview_password(state);
    return OpenReviewAccount {
        .profile_id = session.profile_id,
        .name = session.name,
        .email = session.email,
        .usernames = session.usernames,
        .expires_at_ms = session.expires_at_ms,
        .expired = session.expires_at_ms <= state.now_ms(),
        .remembered = state.session_remembered(),
        .password_remembered = stored.has_value() && stored->has_value(),
    };
}

std::optional<OpenReviewAccount> openreview_account(OpenReviewAccountState& state,
    std::optional<OpenReviewSession> const& for_request)
{
    if (for_request)
        return openreview_account_view(state, *for_request);
    // This load sets session_remembered when it finds a session, so the view built afterwards
    // reports `remembered` as true.
    auto const stored = load_stored_openreview_session(state);
    if (!stored || !*stored)
        return std::nullopt;
    return openreview_account_view(state, **stored);
}

Result<void> openreview_sign_out(OpenReviewAccountState& state, events::EventSink& events)
{
    // The held session goes first, so requests stop carrying it even while the store is slow. The
    // two deletions below may each wait the full keychain limit, 16 seconds together at the
    // default of 8.
    state.sessions().set(std::nullopt);
    state.set_session_remembered(false);
    (void)delete_stored_openreview_session(state);
    forget_stored_openreview_password(state);

    // Without a cache root there is nothing to delete and signing out goes on to the event.
    if (auto const root = openreview_cache_root(state.dirs())) {
        std::error_code looked;
        // A root whose existence can't be checked is treated as absent.
        if (std::filesystem::exists(*root, looked) && !looked) {
            std::error_code removed;
            std::filesystem::remove_all(*root, removed);
            if (removed)
                return std::unexpected("couldn't delete cached reviews: " + os_error_text(removed));
        }
    }

    events::emit_core_event(events, kOpenReviewSessionEvent, OpenReviewSessionEvent { .state = "signed-out" });
    return {};
}

} // namespace quorval::openreview
