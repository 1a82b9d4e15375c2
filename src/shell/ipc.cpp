#include "shell/ipc.h"

#include "base/answer_once.h"

#include <utility>

namespace quorval::shell {

// The answer travels as one value: whether the request succeeded, and its JSON.
using ResponderAnswer = std::pair<bool, Json>;

struct Responder::State {
    // A request whose last responder goes away unanswered would leave the
    // page waiting forever; it is answered with a failure instead.
    AnswerOnce<ResponderAnswer> once;
};

Responder::Responder(Deliver deliver)
    : m_state(std::make_shared<State>(AnswerOnce<ResponderAnswer>(
          [deliver = std::move(deliver)](ResponderAnswer answer) {
              if (deliver)
                  deliver(answer.first, std::move(answer.second));
          },
          [] { return ResponderAnswer(false, Json("The command ended without an answer.")); })))
{
}

bool Responder::resolve(Json value) { return m_state && m_state->once.answer({ true, std::move(value) }); }
bool Responder::reject(Json error) { return m_state && m_state->once.answer({ false, std::move(error) }); }
bool Responder::answered() const { return m_state && m_state->once.answered(); }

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
