#include "commands/alphaxiv/sign_in_commands.h"

#include "alphaxiv/credentials.h"
#include "alphaxiv/sign_in.h"
#include "areas/area_setup.h"
#include "base/clock.h"
#include "dispatch/dispatcher.h"
#include "server/sign_in_callback.h"
#include "shell/browser.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorval {

namespace {

SignInReplyTexts alphaxiv_sign_in_texts()
{
    SignInReplyTexts texts;
    texts.signed_in_title = std::string(alphaxiv::kSignedInTitle);
    texts.signed_in_message = std::string(alphaxiv::kSignedInMessage);
    texts.failed_title = std::string(alphaxiv::kSignInFailedTitle);
    texts.no_code = std::string(alphaxiv::kNoSignInCodeMessage);
    texts.error_sentence = [](SignInQuery const& query) {
        return alphaxiv::alphaxiv_callback_error_sentence(query.error.value_or(""), query.error_description);
    };
    return texts;
}

Result<Json> alphaxiv_browser_sign_in(alphaxiv::AlphaxivContext& context, shell::Shell& app, WakeAllSignal& cancel)
{
    auto listener = QV_TRY(SignInCallbackListener::bind());
    alphaxiv::AlphaxivSignInSteps steps;
    steps.redirect_uri = listener.redirect_uri();
    steps.open_browser = [&app](std::string const& url) { return shell::open_url_in_browser(app, url); };
    steps.wait_for_code = [&listener, &context, &cancel](std::string const& state) {
        return wait_for_sign_in_reply(
            listener, state, alphaxiv_sign_in_texts(), context.clock(), alphaxiv::kSignInLimit, cancel);
    };
    return alphaxiv::alphaxiv_sign_in(context, steps);
}

// The sign-ins running now, so the program's exit can end the waiting ones
// and wait until their listeners are closed, and the cancel they listen to:
// alphaxiv_cancel_sign_in wakes only the sign-ins waiting at that moment.
struct AlphaxivSignIns {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
    WakeAllSignal cancel;
};

} // namespace

void register_alphaxiv_sign_in_commands(AreaSetup& setup, std::shared_ptr<alphaxiv::AlphaxivContext> context)
{
    auto running = std::make_shared<AlphaxivSignIns>();
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::alphaxiv_sign_in, [context, running](CommandCall& call) -> Reply {
        // Held for the whole sign-in, which the exit's stop waits for.
        auto const held = running;
        {
            std::lock_guard lock(running->mutex);
            ++running->running;
        }
        auto account = alphaxiv_browser_sign_in(*context, call.app(), held->cancel);
        {
            std::lock_guard lock(running->mutex);
            --running->running;
        }
        running->ended.notify_all();
        if (!account)
            return std::unexpected(Json(std::move(account).error()));
        return std::move(*account);
    });
    dispatcher.set_handler(CommandId::alphaxiv_cancel_sign_in, [running](CommandCall&) -> Reply {
        running->cancel.notify_all();
        return Json(nullptr);
    });
    setup.own("alphaxiv sign-in", [running] {
        // A sign-in may be registering or opening the browser, before it
        // listens for the cancel, so the cancel is repeated until every one
        // is over (or the exit's patience ends).
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::unique_lock lock(running->mutex);
        while (running->running > 0 && std::chrono::steady_clock::now() < limit) {
            lock.unlock();
            running->cancel.notify_all();
            lock.lock();
            running->ended.wait_for(lock, std::chrono::milliseconds(50), [&running] { return running->running == 0; });
        }
    });
}

} // namespace quorval
