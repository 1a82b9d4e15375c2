// The one-shot loopback listener that receives an OAuth sign-in's redirect
// from the system browser. It is a plain socket, not an HTTP server: the
// browser asks one question, "GET /callback?code=…&state=…", and gets a small
// page in answer. Every sign-in of the program (the account's, a service's)
// uses it with its own page texts.
//
//     auto listener = QV_TRY(SignInCallbackListener::bind());
//     auto redirect = listener.redirect_uri();
//     ... open the sign-in page with `redirect` ...
//     auto code = QV_TRY(wait_for_sign_in_reply(listener, state, texts, limit, cancel));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace quorval {

/// The members of a sign-in reply's query that count; a name given twice
/// keeps its last value.
struct SignInQuery {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
};

/// What the browser is shown and what a failed reply is called, per sign-in.
struct SignInReplyTexts {
    /// The page's title and message once a code has come.
    std::string signed_in_title;
    std::string signed_in_message;
    /// The page's title when the reply settles the sign-in with a failure;
    /// the failure's sentence is its message.
    std::string failed_title;
    /// The failure for a reply without a code, or with an empty one.
    std::string no_code;
    /// The failure for a reply whose `error` is not "access_denied".
    std::function<std::string(SignInQuery const&)> error_sentence;
};

/// What one browser request means for the sign-in.
struct SignInReplyCheck {
    enum class Kind : std::uint8_t { NotForThisListener, Code, Failure };
    Kind kind = Kind::NotForThisListener;
    /// The code, or the failure's sentence.
    std::string text;
};

/// The request target's verdict: a target whose path is not exactly
/// "/callback" is not for this listener; then a missing or different
/// `state` fails first ("The sign-in reply didn't match this sign-in. Try
/// again."), an `error` fails ("Sign-in cancelled." for "access_denied"),
/// a missing or empty `code` fails with `texts.no_code`, and otherwise the
/// decoded code is the answer.
[[nodiscard]] SignInReplyCheck check_sign_in_reply(
    std::string_view target, std::string_view expected_state, SignInReplyTexts const& texts);

/// The HTML page of one line the browser shows, with "&", "<" and ">" of
/// the title and the message escaped.
[[nodiscard]] std::string sign_in_reply_page(std::string_view title, std::string_view message);

/// The request target of a request's head: the second word of the text up
/// to the first line feed when the first word is exactly "GET"; empty
/// otherwise. Invalid UTF-8 is replaced before the split.
[[nodiscard]] std::string sign_in_request_target(std::string_view head);

/// The bytes answered to one browser request: 404 with no body when it is
/// not for this listener, else 200 with the page for the code or failure.
[[nodiscard]] std::string sign_in_answer(SignInReplyCheck const& check, SignInReplyTexts const& texts);

/// A notifier that wakes every waiter registered at that moment and keeps
/// nothing for later: a notification while nobody waits is lost.
class WakeAllSignal {
public:
    /// Unregisters its callback when destroyed; a callback running on
    /// another thread then is waited for.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(Registration const&) = delete;
        Registration& operator=(Registration const&) = delete;
        ~Registration();

    private:
        friend class WakeAllSignal;
        Registration(WakeAllSignal* signal, std::uint64_t id);
        void reset();
        WakeAllSignal* m_signal = nullptr;
        std::uint64_t m_id = 0;
    };

    /// Runs `wake` (short, on the notifying thread) at each later notify_all().
    [[nodiscard]] Registration subscribe(std::function<void()> wake);
    void notify_all();

private:
    void unsubscribe(std::uint64_t id);
    // Held while callbacks run, so an unsubscribe never returns while its
    // callback still runs.
    std::recursive_mutex m_mutex;
    std::uint64_t m_next_id = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> m_waiters;
};

/// How long a connection to the sign-in listener may take to send its
/// request line before it is closed.
inline constexpr std::chrono::seconds kSignInConnectionLimit { 5 };

/// A TCP listener on 127.0.0.1 with a port the system picks, and the one
/// thread that serves the browser's connections side by side (an idle
/// pre-connection never holds up the reply). Each connection may take
/// kSignInConnectionLimit and 16 KiB to send its request line; past 32 connections a new one
/// closes the oldest that has sent nothing (else the oldest). The thread
/// is the listener's: it
/// is stopped and joined by stop() or the destructor.
class SignInCallbackListener {
public:
    /// Fails with "Couldn't listen for the sign-in reply: " and the system's
    /// reason; with the reason alone when the bound port cannot be read.
    [[nodiscard]] static Result<SignInCallbackListener> bind();
    SignInCallbackListener(SignInCallbackListener&&) noexcept;
    SignInCallbackListener& operator=(SignInCallbackListener&&) noexcept;
    ~SignInCallbackListener();

    [[nodiscard]] std::uint16_t port() const;
    /// "http://127.0.0.1:<port>/callback".
    [[nodiscard]] std::string redirect_uri() const;

    /// Starts answering requests; the first one that settles the sign-in
    /// (a code or a failure) calls `settled` once, on the listener's
    /// thread, and ends the serving. An accept that fails for good settles
    /// it with "The sign-in reply didn't arrive: " and the reason. Call once.
    void start(std::string expected_state, SignInReplyTexts texts, std::function<void(Result<std::string>)> settled);
    /// Ends the serving and joins the thread; the socket is closed. Idempotent.
    void stop();

private:
    struct Impl;
    explicit SignInCallbackListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

/// Serves `listener` until a reply settles the sign-in, `cancel` is
/// notified ("Sign-in cancelled.") or `limit` has passed on `clock` ("The
/// sign-in took too long. Try again."); the listener is stopped (its thread
/// joined, its socket closed) before it returns.
[[nodiscard]] Result<std::string> wait_for_sign_in_reply(SignInCallbackListener& listener,
    std::string expected_state, SignInReplyTexts texts, rt::Clock& clock, std::chrono::steady_clock::duration limit,
    WakeAllSignal& cancel);

} // namespace quorval
