#include "commands/integration/word_addin_api.h"

#include "server/http_router.h"

namespace quorval {

// Placeholder: the add-in's routes come next.
http::Router word_addin_router(shell::Shell&, AppServices const&)
{
    return http::Router {};
}

} // namespace quorval
