#include "ai/chat_stream.h"

#include "net/url_checks.h"

namespace quorval::ai {

std::optional<std::string> refuse_key_destination(std::string_view url)
{
    // A model server the user runs on another machine at home is common, so
    // plain http to the local network is allowed too; anything else would
    // put the key on the wire in the clear.
    if (net::may_carry_secret(url, net::LocalNetwork::Allowed))
        return std::nullopt;
    return "The API key is only sent over https, or over plain http to this computer or a server on "
           "your local network; change the base URL to one of those.";
}

} // namespace quorval::ai
