#include "commands/web/account_sign_in.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "areas/area_setup.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "base/url.h"
#include "base/utf8.h"
#include "dispatch/dispatcher.h"
#include "git/account_session.h"
#include "git/git_runner.h"
#include "net/url_checks.h"
#include "server/sign_in_callback.h"
#include "services/app_services.h"
#include "shell/browser.h"

namespace quorval {

// Long enough to create an account on the way; counted from the moment the
// browser was asked to open the page.
static constexpr auto kAccountSignInLimit = std::chrono::seconds(600);

Result<std::string> build_sign_in_url(std::string_view site, std::string_view redirect_uri, PkcePair const& pair)
{
    while (site.ends_with('/'))
        site.remove_suffix(1);
    std::string text = std::string(site) + "/app/sign-in";
    auto const url = Url::parse(text);
    if (!url)
        return std::unexpected("The Quorval server address isn't a valid URL.");
    if (url->scheme != "http" && url->scheme != "https")
        return std::unexpected("The Quorval server address isn't a web address.");
    // The website answers with the session's token, which may only travel
    // over https or to this computer.
    if (!net::may_carry_secret(text, net::LocalNetwork::No))
        return std::unexpected("The Quorval server address must use https (plain http only on this computer).");
    auto const fragment_at = text.find('#');
    auto fragment = fragment_at == std::string::npos ? std::string() : text.substr(fragment_at);
    text.resize(std::min(fragment_at, text.size()));
    text += text.find('?') == std::string::npos ? '?' : '&';
    text += form_query({ { "redirect_uri", redirect_uri }, { "state", pair.state },
        { "code_challenge", pair.challenge }, { "code_challenge_method", "S256" } });
    return text + fragment;
}

SignInReplyTexts account_sign_in_texts()
{
    SignInReplyTexts texts;
    texts.signed_in_title = "You're signed in to Quorval";
    texts.signed_in_message = "You can close this tab and go back to the app.";
    texts.failed_title = "Quorval sign-in didn't finish";
    texts.no_code = "The website sent no sign-in code.";
    texts.error_sentence = [](SignInQuery const& query) { return "The sign-in didn't finish (" + *query.error + ")."; };
    return texts;
}

Result<BrowserSignInResult> browser_sign_in(
    shell::Shell& app, std::string_view site, std::chrono::steady_clock::duration limit, WakeAllSignal& cancel)
{
    auto listener = QV_TRY(SignInCallbackListener::bind());
    auto redirect_uri = listener.redirect_uri();
    auto pair = new_pkce_pair();
    auto const url = QV_TRY(build_sign_in_url(site, redirect_uri, pair));
    QV_TRY(shell::open_url_in_browser(app, url));
    auto code = QV_TRY(wait_for_sign_in_reply(
        listener, pair.state, account_sign_in_texts(), *rt::system_clock(), limit, cancel));
    return BrowserSignInResult { std::move(code), std::move(pair.verifier), std::move(redirect_uri) };
}

void store_account_session(
    git::AccountSessionStore& sessions, std::optional<std::string> const& token, std::optional<std::string> const& site_url)
{
    // Blank and absent parts are the same to the store: either one signs out.
    // So is a site the token may not travel to, which no reader could use.
    std::string_view site = site_url ? trim_unicode_white_space(*site_url) : std::string_view();
    while (site.ends_with('/'))
        site.remove_suffix(1);
    if (!net::may_carry_secret(site, net::LocalNetwork::No))
        site = {};
    sessions.sign_in(token.value_or(""), site);
}

namespace {

// The attempts that are waiting now, so the program's exit can end them and
// wait until their listeners are closed, and the cancel they all listen to.
struct SignInAttempts {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
    WakeAllSignal cancel;
};

} // namespace

void register_account_sign_in_commands(AreaSetup& setup)
{
    auto attempts = std::make_shared<SignInAttempts>();
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::account_browser_sign_in, [attempts](CommandCall& call) -> Reply {
        // Held for the whole attempt, which the exit's stop waits for.
        auto const held = attempts;
        auto const site = QV_TRY(call.arg<std::string>("site"));
        {
            std::lock_guard lock(attempts->mutex);
            ++attempts->running;
        }
        auto result = browser_sign_in(call.app(), site, kAccountSignInLimit, held->cancel);
        {
            std::lock_guard lock(attempts->mutex);
            --attempts->running;
        }
        attempts->ended.notify_all();
        if (!result)
            return std::unexpected(Json(std::move(result).error()));
        return json::encode(*result);
    });
    dispatcher.set_handler(CommandId::account_cancel_browser_sign_in, [attempts](CommandCall&) -> Reply {
        attempts->cancel.notify_all();
        return Json(nullptr);
    });
    auto git = setup.services().git;
    dispatcher.set_handler(CommandId::set_session_token, [git](CommandCall& call) -> Reply {
        auto const token = QV_TRY(call.optional_arg<std::string>("token"));
        auto const site_url = QV_TRY(call.optional_arg<std::string>("siteUrl"));
        store_account_session(git->sessions, token, site_url);
        return Json(nullptr);
    });
    setup.own("account sign-in", [attempts] {
        // An attempt may be between opening the browser and listening for
        // the cancel, so the cancel is repeated until every attempt is over.
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::unique_lock lock(attempts->mutex);
        while (attempts->running > 0 && std::chrono::steady_clock::now() < limit) {
            lock.unlock();
            attempts->cancel.notify_all();
            lock.lock();
            attempts->ended.wait_for(lock, std::chrono::milliseconds(50), [&attempts] { return attempts->running == 0; });
        }
    });
}

} // namespace quorval
