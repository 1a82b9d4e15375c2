#include "shell/ipc.h"

#include <atomic>

namespace quorval::shell {

struct Responder::State {
    Deliver deliver;
    std::atomic<bool> answered { false };

    // A request whose last responder goes away unanswered would leave the
    // page waiting forever; answer it with a failure instead.
    ~State()
    {
        if (!answered.load() && deliver)
            deliver(false, Json("The command ended without an answer."));
    }
};

Responder::Responder(Deliver deliver)
    : m_state(std::make_shared<State>())
{
    m_state->deliver = std::move(deliver);
}

static bool answer_once(auto& state, bool ok, Json value)
{
    if (!state || state->answered.exchange(true))
        return false;
    if (state->deliver)
        state->deliver(ok, std::move(value));
    return true;
}

bool Responder::resolve(Json value) { return answer_once(m_state, true, std::move(value)); }
bool Responder::reject(Json error) { return answer_once(m_state, false, std::move(error)); }
bool Responder::answered() const { return m_state && m_state->answered.load(); }

ChannelSender::ChannelSender(std::uint32_t id, std::string webview_label, Send send)
    : m_id(id)
    , m_webview_label(std::move(webview_label))
    , m_send(std::move(send))
{
}

bool ChannelSender::send(Json const& message) const
{
    return m_send && m_send(message);
}

} // namespace quorval::shell
