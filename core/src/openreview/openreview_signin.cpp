/*
 * Carries a sign-in from email and password to a held session, with a stop on the way when the
 * server asks for a code. A login answer is either a token, which goes straight to
 * finish_openreview_sign_in, or a challenge, whose email and optional password wait in the pending
 * table under the server's pending token. The code check takes that entry out, and puts it back on
 * failure or under a new token on a further challenge. Finishing reads the profile first, then
 * writes the credential store, and only then sets the held sessions. The profile read and the
 * request for a code use openreview_send_direct, which leaves judging the status to its caller.
 */
#include "openreview/openreview_signin.h"

#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace quorval::openreview {

namespace {

constexpr std::string_view kSignInLogTarget = "orvantis_core::fetch::openreview_signin";

std::string signin_trimmed(std::string_view text)
{
    return std::string(trim_unicode_white_space(text));
}

// Joins several lambdas into one overload set for std::visit. A variant alternative that none of
// them accepts stops the build, so a new kind of result cannot go unwritten.
template <class... Ts>
struct SignInResultVisitor : Ts... {
    using Ts::operator()...;
};
// clang 16 does not deduce an aggregate's arguments from its bases.
template <class... Ts>
SignInResultVisitor(Ts...) -> SignInResultVisitor<Ts...>;

} // namespace

// An entry from "the future" (a clock that went back) has no age to judge
// and is kept, like one that is still young.
static bool pending_mfa_young(PendingMfaSignIn const& entry, rt::SteadyTime now)
{
    // The limit itself is already too old: an entry is kept at 599 seconds and dropped at 600. A
    // sweep that runs right at the ten-minute mark therefore removes it.
    return now < entry.created_at || now - entry.created_at < kPendingMfaLifetime;
}

// Takes no lock itself; the caller must hold the table's mutex.
template <class Entries>
static void drop_aged_pending_mfa(Entries& entries, rt::SteadyTime now)
{
    std::erase_if(entries, [now](auto const& item) { return !pending_mfa_young(item.second, now); });
}

// A null clock falls back to the system clock, so m_clock can be used without a check elsewhere.
PendingMfaSignIns::PendingMfaSignIns(std::shared_ptr<rt::Clock> clock)
    : m_clock(clock ? std::move(clock) : rt::system_clock())
    , m_table(std::make_shared<Table>())
{
}

void PendingMfaSignIns::put(std::string token, PendingMfaSignIn entry)
{
    // Worked out before the entry is moved into the table. It counts from created_at, not from
    // now, so an entry put back after a refused code keeps its first deadline.
    auto const deadline = rt::deadline_after(entry.created_at, kPendingMfaLifetime);
    {
        std::lock_guard lock(m_table->mutex);
        drop_aged_pending_mfa(m_table->entries, m_clock->now());
        m_table->entries.insert_or_assign(std::move(token), std::move(entry));
    }
    // The password an entry may hold leaves memory when the entry ages out,
    // not only when a later sign-in comes by.
    (void)m_clock->wake_at(deadline, [table = std::weak_ptr<Table>(m_table), weak_clock = std::weak_ptr<rt::Clock>(m_clock)] {
        auto const held = table.lock();
        auto const clock = weak_clock.lock();
        if (held && clock) {
            std::lock_guard lock(held->mutex);
            drop_aged_pending_mfa(held->entries, clock->now());
        }
    });
}

// The entry is removed under the lock whether or not it is still young, so of two callers with the
// same token only one can get it.
std::optional<PendingMfaSignIn> PendingMfaSignIns::take(std::string_view token)
{
    auto const now = m_clock->now();
    std::lock_guard lock(m_table->mutex);
    auto const it = m_table->entries.find(token);
    std::optional<PendingMfaSignIn> taken;
    if (it != m_table->entries.end()) {
        taken = std::move(it->second);
        m_table->entries.erase(it);
    }
    // The taken entry has already left the table, so this sweep cannot judge it; its own age is
    // checked next, against the same time.
    drop_aged_pending_mfa(m_table->entries, now);
    if (!taken || !pending_mfa_young(*taken, now))
        return std::nullopt;
    return taken;
}

std::size_t PendingMfaSignIns::size() const
{
    std::lock_guard lock(m_table->mutex);
    return m_table->entries.size();
}

Json openreview_sign_in_result_json(OpenReviewSignInResult const& result)
{
    return std::visit(SignInResultVisitor {
                          [](OpenReviewSignedIn const& signed_in) {
                              Json out = Json::object();
                              out["kind"] = "signedIn";
                              out["account"] = openreview_account_json(signed_in.account);
                              return out;
                          },
                          [](OpenReviewMfaRequired const& mfa) {
                              Json out = Json::object();
                              out["kind"] = "mfaRequired";
                              out["pendingToken"] = mfa.pending_token;
                              out["methods"] = mfa.methods;
                              // With no preferred method the member is written as null, not left
                              // out, so readers find the same members in each "mfaRequired"
                              // answer.
                              out["preferred"] = mfa.preferred ? Json(*mfa.preferred) : Json(nullptr);
                              return out;
                          },
                          [](OpenReviewPasskeyOnly const&) { return Json { { "kind", "passkeyOnly" } }; },
                          [](OpenReviewSignInFailed const& failed) {
                              Json out = Json::object();
                              out["kind"] = "failed";
                              out["error"] = openreview_error_json(failed.error);
                              return out;
                          },
                      },
        result);
}

std::expected<OpenReviewDirectAnswer, OpenReviewError> openreview_send_direct(OpenReviewContext& context,
    std::string method, std::string_view path, std::optional<std::string> const& bearer,
    std::optional<std::string> json_body, OpenReviewTimeoutWording wording)
{
    auto const& base = context.base(OpenReviewApiVersion::V2);
    // Checked before the request is built and before a permit is waited for, so a token, password
    // or code is not sent to a refused address and no permit is used up.
    if (!OpenReviewContext::base_allowed(base)) {
        return std::unexpected(OpenReviewError { OpenReviewErrorCode::Invalid,
            "The OpenReview address in use is not an https address, so nothing was sent.", 0, std::nullopt });
    }
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = base;
    // The path is appended as it stands, so it must bring its own leading slash and any escaping.
    request.url += path;
    // What goes along (a token, a password, a code) stays with the API host.
    request.redirects = net::FollowRedirects::No;
    if (bearer)
        request.headers.push_back({ "Authorization", "Bearer " + *bearer });
    if (json_body) {
        request.headers.push_back({ "Content-Type", "application/json" });
        request.body = std::move(json_body);
    }
    request.max_body_bytes = kOpenReviewJsonMaxBytes;
    // Keeps the head as soon as it comes, because a failed send returns an error without the
    // status. The callback refers to this local, which is still alive while send runs.
    std::optional<net::HttpResponseHead> head;
    request.on_head = [&head](net::HttpResponseHead const& h) {
        head = h;
        return true;
    };

    context.wait_for_permit();
    auto result = context.http().send(request);
    // The status is clamped before it is narrowed to 16 bits: 70000 becomes 65535, where a plain
    // cast would wrap it to 4464.
    if (result.has_value())
        return OpenReviewDirectAnswer { .status = static_cast<std::uint16_t>(std::clamp(result->status, 0, 65535)),
            .body = std::move(result->body),
            .retry_after_secs = openreview_retry_after_secs(result->headers) };
    // The answer came but broke off: its status counts, its body is empty.
    if (head)
        return OpenReviewDirectAnswer { .status = static_cast<std::uint16_t>(std::clamp(head->status, 0, 65535)),
            .body = {},
            .retry_after_secs = openreview_retry_after_secs(head->headers) };
    // Reached only when no head was recorded. A time-out in the middle of a body has already been
    // returned above as an answer with its status.
    if (result.error().is_timeout() && wording == OpenReviewTimeoutWording::DidntAnswer)
        return std::unexpected(openreview_network_error("OpenReview didn't answer in time."));
    return std::unexpected(openreview_network_error("Couldn't reach OpenReview: " + result.error().message));
}

std::vector<std::string> filter_supported_mfa_methods(std::vector<std::string> const& methods)
{
    std::vector<std::string> kept;
    for (auto const& method : methods) {
        if (method == "emailOtp" || method == "totp")
            kept.push_back(method);
    }
    return kept;
}

OpenReviewSignInResult openreview_mfa_result(OpenReviewLoginChallenge const& challenge)
{
    auto methods = filter_supported_mfa_methods(challenge.methods);
    // Covers a challenge that lists no methods at all as well as one whose methods are all
    // unsupported.
    if (methods.empty())
        return OpenReviewPasskeyOnly {};
    // A preference is passed on only if it survived the filter, so callers never get a preferred
    // method that is not in the list. Methods "other" and "totp" with "other" preferred give
    // "totp" alone and no preference.
    std::optional<std::string> preferred;
    if (challenge.preferred_method
        && std::find(methods.begin(), methods.end(), *challenge.preferred_method) != methods.end())
        preferred = challenge.preferred_method;
    return OpenReviewMfaRequired { challenge.pending_token, std::move(methods), std::move(preferred) };
}

std::expected<OpenReviewSession, OpenReviewError> fetch_openreview_profile(OpenReviewContext& context,
    std::string const& token, std::string const& profile_id_hint)
{
    // The token is handed over directly because the session holder does not have it yet; it is set
    // only after this read has succeeded.
    auto const answer = openreview_send_direct(context, "GET", "/profiles", token);
    if (!answer)
        return std::unexpected(answer.error());

    // A failed profile read need not fail the sign-in, since the token is already good for a
    // session. A status outside 200 to 299, a body that is not strict JSON (such as the empty one
    // of an answer that broke off) and an answer without a profile all leave this empty and lead
    // to the hint below.
    std::optional<OpenReviewProfile> profile;
    if (answer->status < 200 || answer->status > 299) {
        log::warn(kSignInLogTarget, "openreview: profile fetch failed after sign-in",
            { { "status", static_cast<std::int64_t>(answer->status) } });
    } else if (auto parsed = json::parse_strict(answer->body, json::DuplicateKeys::LastWins)) {
        profile = parse_openreview_profile(*parsed);
    }
    if (!profile) {
        profile = OpenReviewProfile { .id = profile_id_hint,
            .name = openreview_profile_display_name(profile_id_hint),
            .usernames = { profile_id_hint },
            .email = {} };
    }
    // Catches an empty hint as well as a parsed profile with an empty id; a session without a
    // profile id is not made.
    if (profile->id.empty())
        return std::unexpected(openreview_network_error("OpenReview signed you in but sent no profile."));

    auto const expiry = jwt_expiry_ms(token);
    return OpenReviewSession { .token = token,
        .profile_id = std::move(profile->id),
        .usernames = std::move(profile->usernames),
        .name = std::move(profile->name),
        .email = std::move(profile->email),
        .expires_at_ms = expiry ? *expiry : context.now_ms() + kOpenReviewDefaultSessionMs };
}

OpenReviewSignInResult finish_openreview_sign_in(OpenReviewSignIn const& signin, std::string const& token,
    std::string const& profile_id_hint, std::string const& email, std::optional<std::string> const& password)
{
    // Comes before anything is stored or held, so that a failure here leaves the earlier session
    // and remembered password as they were.
    auto fetched = fetch_openreview_profile(signin.context, token, profile_id_hint);
    if (!fetched)
        return OpenReviewSignInFailed { std::move(fetched.error()) };
    auto session = std::move(*fetched);
    // The profile's email wins; the typed one only fills a gap. Both may be empty, when a code
    // check found no waiting entry.
    if (session.email.empty())
        session.email = signin_trimmed(email);

    // The store holds the new session before the process does; a store that
    // fails leaves the session for this run only (the save logs why).
    (void)save_openreview_session(signin.account, session);
    if (password) {
        // A failure is only logged: the sign-in goes on and is reported as successful.
        if (!save_stored_openreview_password(signin.account, { email, *password }))
            log::warn(kSignInLogTarget, "openreview: couldn't remember the password in the keychain");
    } else {
        forget_stored_openreview_password(signin.account);
    }

    // Copied rather than moved, because the account state and the returned view still need the
    // session.
    signin.context.sessions().set(session);
    // The account state keeps its own copy for the account view and sign-out.
    signin.account.sessions().set(session);
    return OpenReviewSignedIn { openreview_account_view(signin.account, session) };
}

// Reads the answer of "/login" or "/mfa/verify" into a token, a challenge or an error.
static std::expected<OpenReviewLoginOutcome, OpenReviewError> openreview_login_post(OpenReviewContext& context,
    std::string_view path, Json const& body)
{
    auto answer = openreview_post(context, path, body, OpenReviewAuth::Anonymous);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    return parse_openreview_login_response(*answer);
}

OpenReviewSignInResult openreview_sign_in(OpenReviewSignIn const& signin, std::string_view email,
    std::string_view password, RememberPassword remember)
{
    // Only the email is trimmed. The password goes out exactly as typed, since spaces may belong
    // to it, and one made of spaces alone is not refused here.
    auto const id = signin_trimmed(email);
    if (id.empty() || password.empty()) {
        return OpenReviewSignInFailed { OpenReviewError {
            OpenReviewErrorCode::Invalid, "Enter your OpenReview email and password.", 0, std::nullopt } };
    }
    Json body = Json::object();
    body["id"] = id;
    body["password"] = std::string(password);
    body["expiresIn"] = kOpenReviewLoginExpiresInSecs;
    auto outcome = openreview_login_post(signin.context, "/login", body);
    if (!outcome)
        return OpenReviewSignInFailed { std::move(outcome.error()) };

    std::optional<std::string> kept;
    if (remember == RememberPassword::Yes)
        kept = std::string(password);
    if (auto const* token = std::get_if<OpenReviewLoginToken>(&*outcome))
        return finish_openreview_sign_in(signin, token->token, token->profile_id_hint, std::string(email), kept);

    // std::get throws on any other alternative, so a new kind of login outcome needs its own
    // branch before this line.
    auto const& challenge = std::get<OpenReviewLoginChallenge>(*outcome);
    // The time comes from the table's own clock, the one the entry's age is later measured on. The
    // entry goes in before the methods are looked at, so a "passkeyOnly" result leaves one too,
    // until it ages out.
    signin.pending.put(challenge.pending_token,
        PendingMfaSignIn { .email = id, .password = std::move(kept), .created_at = signin.pending.clock().now() });
    return openreview_mfa_result(challenge);
}

std::expected<void, OpenReviewError> openreview_mfa_send_code(OpenReviewContext& context,
    std::string_view pending_token)
{
    Json body = Json::object();
    body["mfaPendingToken"] = std::string(pending_token);
    body["method"] = "emailOtp";
    auto const answer = openreview_send_direct(
        context, "POST", "/mfa/challenge", std::nullopt, json::to_compact(body), OpenReviewTimeoutWording::DidntAnswer);
    if (!answer)
        return std::unexpected(answer.error());
    // openreview_send_direct returns a refusal as a plain answer, so it is turned into an error
    // here. A 2xx answer whose body broke off still counts as success.
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(openreview_error_from_response(answer->status, answer->body, false, answer->retry_after_secs));
    return {};
}

OpenReviewSignInResult openreview_mfa_verify(OpenReviewSignIn const& signin, std::string_view pending_token,
    std::string_view method, std::string_view code)
{
    // Taken before sending, so two checks of one sign-in never both finish it.
    auto entry = signin.pending.take(pending_token);

    Json body = Json::object();
    body["mfaPendingToken"] = std::string(pending_token);
    body["method"] = std::string(method);
    body["code"] = signin_trimmed(code);
    auto outcome = openreview_login_post(signin.context, "/mfa/verify", body);
    // Any failure, a lost connection included, puts the entry back with its created_at unchanged.
    // A code refused 500 seconds after the challenge leaves 100 seconds for another try.
    if (!outcome) {
        if (entry)
            signin.pending.put(std::string(pending_token), std::move(*entry));
        return OpenReviewSignInFailed { std::move(outcome.error()) };
    }
    if (auto const* challenge = std::get_if<OpenReviewLoginChallenge>(&*outcome)) {
        // The entry moves to the new pending token but keeps its first created_at, so a chain of
        // challenges shares one ten-minute span.
        if (entry)
            signin.pending.put(challenge->pending_token, std::move(*entry));
        return openreview_mfa_result(*challenge);
    }
    auto const& token = std::get<OpenReviewLoginToken>(*outcome);
    // A missing entry, aged out or unknown, does not stop the sign-in: the server has accepted the
    // code, and the email then comes from the profile alone.
    return finish_openreview_sign_in(signin, token.token, token.profile_id_hint, entry ? entry->email : std::string(),
        entry ? entry->password : std::nullopt);
}

} // namespace quorval::openreview
