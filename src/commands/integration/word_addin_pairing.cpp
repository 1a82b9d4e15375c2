/*
 * Pairs Word with the application and checks the tokens that pairing gives out. A pairing request
 * is recorded in the core, shown to the user through the host, and then waited on by the route's
 * own thread until the front end answers, the time runs out or the client leaves. An accepted
 * request yields a random token that is sent once, while only its SHA-256 digest is kept. Later
 * requests pass the origin, set-up and bearer layers, the last of which looks the digest up again.
 * Pending requests, settings and last-used times each have their own mutex.
 */
#include "commands/integration/word_addin_pairing.h"

#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "commands/integration/word_addin_host.h"
#include "commands/integration/word_addin_state.h"
#include "settings/word_addin_pair_body.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace quorval {

static constexpr std::string_view kWordPairingLogTarget = "orvantis_lib::commands::word_addin";

// Accepted pairing requests within the window; more are refused.
static constexpr std::size_t kMaxPairingAttempts = 5;
static constexpr auto kPairingAttemptWindow = std::chrono::seconds(600);
// How often a waiting pairing route checks its deadline and its client.
static constexpr auto kPairingPollInterval = std::chrono::milliseconds(100);

// Tab and the printable ASCII bytes: header values with anything else are
// treated as absent.
static bool is_addin_header_text(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// A version 4 UUID without its hyphens: 36 characters become 32 hex digits. Empty when the random
// source fails, which callers must check.
std::optional<std::string> new_addin_id()
{
    auto uuid = random_uuid_v4();
    if (!uuid)
        return std::nullopt;
    std::erase(*uuid, '-');
    return uuid;
}

// Two ids joined, giving 64 hex digits of which 244 bits are random, since each UUID has six fixed
// bits.
std::optional<std::string> new_addin_token()
{
    auto first = new_addin_id();
    auto second = new_addin_id();
    if (!first || !second)
        return std::nullopt;
    return *first + *second;
}

std::optional<std::string> token_sha256_hex(std::string_view token)
{
    return sha256_hex(token);
}

// Empty stands for every way of having no usable token: no header, odd bytes, another scheme or
// nothing after it. "Bearer  abc " gives "abc", while "BEARER abc" gives an empty string because
// just two spellings are accepted.
std::string bearer_token(http::Request const& request)
{
    auto const value = request.header("authorization");
    if (!value || !is_addin_header_text(*value) || value->size() <= 6)
        return {};
    if (!value->starts_with("Bearer ") && !value->starts_with("bearer "))
        return {};
    return std::string(text::trim_ascii_space(value->substr(7)));
}

// ---------------------------------------------------------------------------
// The pairing operations of the state

std::expected<PairingTicket, PairingRefusal> WordAddinCore::begin_pairing(std::string_view code,
    std::optional<std::string> const& label, rt::Clock& clock)
{
    if (!settings::is_pairing_code(code))
        return std::unexpected(PairingRefusal::BadCode);
    // Made before anything is recorded, so a failing random source changes nothing.
    auto id = new_addin_id();
    if (!id)
        return std::unexpected(PairingRefusal::NoRandom);
    auto cleaned = settings::clean_pairing_label(label);
    auto [sender, receiver] = rt::oneshot<bool>();
    // Declared outside the locked block so that a replaced request, with its sender, is destroyed
    // after the mutex is released.
    std::optional<PendingPairing> stale;
    {
        std::lock_guard lock(m_pairing_mutex);
        // A recorded request blocks new ones only while somebody can still receive its answer. One
        // whose channel is closed is simply replaced below.
        if (m_pairing.pending && !m_pairing.pending->answer.is_closed())
            return std::unexpected(PairingRefusal::Busy);
        auto const now = clock.now();
        auto& attempts = m_pairing.attempts;
        // The oldest attempts are at the front. With attempts at 0, 60, 120, 180 and 240 seconds,
        // a request at 300 is refused; at 601 the first one drops out and the request is accepted.
        // An attempt exactly 600 seconds old still counts.
        while (!attempts.empty() && now - attempts.front() > kPairingAttemptWindow)
            attempts.pop_front();
        if (attempts.size() >= kMaxPairingAttempts)
            return std::unexpected(PairingRefusal::RateLimited);
        // Recorded only after both checks, so refused requests do not use up the allowance or
        // lengthen the wait.
        attempts.push_back(now);
        // The id and label are copied here because the ticket below moves the originals out.
        stale = std::exchange(m_pairing.pending, PendingPairing { *id, std::string(code), cleaned, std::move(sender) });
    }
    return PairingTicket { PendingPairingInfo { std::move(*id), std::string(code), std::move(cleaned) },
        std::move(receiver) };
}

void WordAddinCore::clear_pending_pairing(std::string_view id)
{
    // Declared before the lock, so it is destroyed after the unlock and the sender's end does not
    // run under the mutex.
    std::optional<PendingPairing> cleared;
    std::lock_guard lock(m_pairing_mutex);
    // The id is compared so that a route finishing late cannot withdraw a newer request that has
    // taken its place.
    if (m_pairing.pending && m_pairing.pending->id == id)
        cleared = std::exchange(m_pairing.pending, std::nullopt);
}

std::optional<std::string> WordAddinCore::verify_addin_token(std::string_view token, rt::Clock const& clock)
{
    if (token.empty())
        return std::nullopt;
    auto const digest = token_sha256_hex(token);
    if (!digest)
        return std::nullopt;
    std::shared_lock lock(m_settings_mutex);
    std::optional<std::string> matched;
    // Every record is compared in full, whatever matched before, so the time
    // taken tells nothing about which digest came close.
    for (auto const& connection : m_settings.connections) {
        auto const& stored = connection.token_sha256;
        if (stored.size() != digest->size())
            continue;
        unsigned char difference = 0;
        // Differing bits pile up and never clear: 'a' against 'c' leaves 0x02, whatever the
        // remaining characters do. Only an exact match ends at zero.
        for (std::size_t i = 0; i < stored.size(); ++i)
            difference |= static_cast<unsigned char>(stored[i] ^ (*digest)[i]);
        if (difference == 0 && !matched)
            matched = connection.id;
    }
    if (matched) {
        // Several requests can hold the shared settings lock at once, so the last-used map needs a
        // mutex of its own. It is taken while the settings lock is held; code that needs both must
        // keep that order or risk a deadlock.
        std::lock_guard last_used(m_last_used_mutex);
        m_last_used[*matched] = unix_seconds(clock);
    }
    return matched;
}

// ---------------------------------------------------------------------------
// Layers

http::Response word_addin_cors(WordApiState const& state, http::Request const& request, http::Handler const& next)
{
    std::optional<std::string> origin;
    if (auto const value = request.header("origin"); value && is_addin_header_text(*value))
        origin = std::string(*value);
    // Refused before the inner handler runs, so the request has no effect. A request without an
    // Origin header passes on, and the bearer check still applies wherever that layer is in place.
    if (origin && *origin != state.site_origin)
        return addin_error_reply(403, "origin", "This page isn't allowed to use Quorval.");
    // Browsers send preflight requests without the Authorization header, so they are answered here
    // and never reach the layers inside, which would turn them down.
    if (request.method == "OPTIONS") {
        auto reply = http::empty_response(204);
        if (origin) {
            reply.headers = {
                { "access-control-allow-origin", *origin },
                { "vary", "Origin" },
                { "access-control-allow-methods", "GET, POST, OPTIONS" },
                { "access-control-allow-headers", "authorization, content-type" },
                { "access-control-max-age", "600" },
                { "access-control-allow-private-network", "true" },
            };
        }
        return reply;
    }
    // The headers are added to whatever comes back, errors included; otherwise the browser would
    // hide a 401 or 404 from the add-in's script.
    auto reply = next(request);
    if (origin) {
        reply.set_header("access-control-allow-origin", *origin);
        reply.set_header("vary", "Origin");
    }
    return reply;
}

http::Response word_addin_setup_guard(WordApiState const& state, http::Request const& request,
    http::Handler const& next)
{
    // The status route stays reachable while the add-in is off, so that the task pane can read
    // "setUp": false and explain what to do.
    if (state.addin->enabled() || request.path == "/word/v1/status")
        return next(request);
    return addin_error_reply(404, "not-set-up",
        "The Word add-in isn't set up in Quorval. Open Settings, Integrations, Microsoft Word.");
}

http::Response word_addin_auth(WordApiState const& state, http::Request const& request, http::Handler const& next)
{
    if (state.addin->verify_addin_token(bearer_token(request), *state.clock))
        return next(request);
    return addin_error_reply(401, "unauthorized",
        "This Word isn't connected to Quorval. Connect it again from the add-in.");
}

// ---------------------------------------------------------------------------
// Routes

http::Response word_addin_api_status(WordApiState const& state, http::Request const& request)
{
    // Three outcomes: null when no token was sent, false for an unknown one, true for a valid one.
    // A valid token also updates the connection's last-used time, even in this probe.
    Json authorized = nullptr;
    if (auto const token = bearer_token(request); !token.empty())
        authorized = state.addin->verify_addin_token(token, *state.clock).has_value();
    bool const library_open = state.host->library_root().has_value();
    Json reply = Json::object();
    reply["app"] = "Quorval";
    reply["authorized"] = std::move(authorized);
    reply["libraryOpen"] = library_open;
    reply["ok"] = true;
    reply["setUp"] = state.addin->enabled();
    reply["transport"] = state.transport;
    reply["version"] = state.app_version;
    return http::json_response(200, reply, http::Keys::Sorted);
}

namespace {

// Held while a pairing route waits for the user. Left armed when the route
// ends early (its client went away), it withdraws the request and tells the
// window, so the prompt does not linger and the next request is not busy.
class PairingGuard {
public:
    // Keeps references, so the core and host must outlive the guard; in the route below, the
    // state's shared pointers see to that.
    PairingGuard(std::string id, WordAddinCore& core, WordAddinHost& host)
        : m_id(std::move(id))
        , m_core(core)
        , m_host(host)
    {
    }
    PairingGuard(PairingGuard const&) = delete;
    PairingGuard& operator=(PairingGuard const&) = delete;
    ~PairingGuard()
    {
        if (!m_armed)
            return;
        // Withdrawn first, so that by the time the window hears of it no answer can be accepted
        // for this request.
        m_core.clear_pending_pairing(m_id);
        m_host.pair_closed(m_id);
    }
    void disarm() { m_armed = false; }

private:
    std::string m_id;
    WordAddinCore& m_core;
    WordAddinHost& m_host;
    bool m_armed = true;
};

} // namespace

static http::Response pairing_random_failure()
{
    return addin_error_reply(500, "random", "Quorval could not make a secure random number. Try again.");
}

static http::Response pairing_refusal_reply(PairingRefusal refusal)
{
    switch (refusal) {
    case PairingRefusal::BadCode:
        return addin_error_reply(400, "bad-code", "The pairing code is malformed.");
    case PairingRefusal::Busy:
        return addin_error_reply(409, "busy",
            "Quorval is already asking about another connection. Answer it in Quorval first.");
    case PairingRefusal::RateLimited:
        return addin_error_reply(429, "rate-limited", "Too many connection requests. Wait a few minutes and try again.");
    case PairingRefusal::NoRandom:
        return pairing_random_failure();
    }
    // Every enumerator returns above. A new refusal needs its own case, because reaching this line
    // is undefined behaviour.
    std::unreachable();
}

static http::Response pairing_timeout_reply()
{
    return addin_error_reply(408, "timeout", "Nobody answered in Quorval. Try again, and look for Quorval's window.");
}

// Holds its worker thread for the whole wait. Each way out of the loop must either leave the guard
// armed or settle the request itself, so that the window is told at most once that it closed.
http::Response word_addin_pair(WordApiState const& state, http::Request const& request)
{
    auto json = http::read_json_body(request);
    if (!json)
        return std::move(json).error();
    auto body = settings::decode_pair_body(*json);
    if (!body)
        return http::body_shape_refusal(body.error());

    auto& core = *state.addin;
    auto& host = *state.host;
    auto& clock = *state.clock;
    auto ticket = core.begin_pairing(trim_unicode_white_space(body->code), body->label, clock);
    if (!ticket)
        return pairing_refusal_reply(ticket.error());
    auto const id = ticket->info.id;

    // The deadline is fixed before the user is asked, so whoever sees the
    // prompt knows the wait has begun.
    auto const deadline = rt::deadline_after(clock.now(), kPairingWait);
    host.pair_requested(ticket->info);
    PairingGuard guard(id, core, host);

    std::optional<bool> answer;
    while (!answer) {
        // Each poll waits in real time, while the deadline follows the state's clock, so a
        // substituted clock can bring on the timeout without a long wait.
        auto received = ticket->answer.wait_for(kPairingPollInterval, *rt::system_clock());
        if (received) {
            answer = *received;
        } else if (received.error() == rt::RecvError::Closed) {
            // The sender went away without an answer, which is treated as a refusal.
            answer = false;
        } else if (clock.now() >= deadline) {
            // Withdrawing comes before the last look at the channel. In the other order, an answer
            // could arrive between the look and the withdrawal and be lost.
            core.clear_pending_pairing(id);
            // An answer that slipped in before the request was withdrawn was
            // reported to the user as received, so it still counts.
            if (auto late = ticket->answer.wait_for(std::chrono::nanoseconds(0)); late) {
                answer = *late;
                break;
            }
            guard.disarm();
            host.pair_closed(id);
            return pairing_timeout_reply();
        } else if (request.is_client_gone()) {
            // The guard withdraws the request; nobody reads this answer.
            return pairing_timeout_reply();
        }
    }
    if (!*answer) {
        guard.disarm();
        return addin_error_reply(403, "declined", "The connection was declined in Quorval.");
    }

    // All random values are made before anything is stored, so a failure leaves no half-made
    // connection behind.
    auto connection_id = new_addin_id();
    auto token = new_addin_token();
    auto digest = token ? token_sha256_hex(*token) : std::nullopt;
    // The user has answered, so from here on there is no prompt left to withdraw, even if the
    // reply is an error.
    guard.disarm();
    if (!connection_id || !token || !digest)
        return pairing_random_failure();
    // The label is the cleaned one from the ticket, which is what the user saw in the prompt, and
    // not the raw text of the body.
    auto const snapshot = core.append_connection(settings::WordAddinConnection {
        .id = *connection_id,
        .label = ticket->info.label,
        .created_at = unix_seconds(clock),
        .token_sha256 = std::move(*digest),
    });
    if (auto saved = host.save_settings(snapshot); !saved) {
        // The connection works until the application ends; the window says
        // that it will not survive a restart.
        log::warn(kWordPairingLogTarget, "word add-in: saving the connection failed: " + saved.error());
        host.settings_save_failed(saved.error());
    }
    Json reply = Json::object();
    reply["connectionId"] = *connection_id;
    reply["ok"] = true;
    // The one time the plain token leaves the application. It cannot be recovered from the digest,
    // so a client that loses it has to pair again.
    reply["token"] = *token;
    return http::json_response(200, reply, http::Keys::Sorted);
}

} // namespace quorval
