// What travels between a page and the back end: an invoke request with its
// one-time responder, and the per-call channels a command streams on.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace quorval::shell {

using Bytes = std::vector<std::uint8_t>;
/// Request headers as the page sent them; names are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;
/// A command's arguments: the JSON object the page sent, or raw bytes.
using Payload = std::variant<Json, Bytes>;

/// Answers one request exactly once. Copies share the answer: the first
/// resolve or reject wins and later ones are ignored, so a task that times out
/// and a late worker cannot both answer. When the last copy goes away
/// unanswered, the request is answered with a failure.
class Responder {
public:
    using Deliver = std::function<void(bool ok, Json value)>;

    Responder() = default;
    explicit Responder(Deliver deliver);

    /// Returns false when the request was already answered.
    bool resolve(Json value);
    bool reject(Json error);
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

/// A channel the page created for one call. Messages arrive in the order they
/// are sent; a send after the page went away is dropped.
class ChannelSender {
public:
    using Send = std::function<bool(Json const& message)>;

    ChannelSender() = default;
    ChannelSender(std::uint32_t id, std::string webview_label, Send send);

    /// Returns false when the page can no longer receive.
    bool send(Json const& message) const;
    std::uint32_t id() const { return m_id; }
    std::string const& webview_label() const { return m_webview_label; }

private:
    std::uint32_t m_id = 0;
    std::string m_webview_label;
    Send m_send;
};

/// One call of a page, as the shell hands it to the invoke handler. The labels
/// and the origin are filled in by the shell from the webview itself, never
/// from what the page claims.
struct IpcRequest {
    std::string webview_label;
    std::string window_label;
    std::string origin;
    std::string command;
    Payload payload;
    Headers headers;
    Responder responder;
};

} // namespace quorval::shell
