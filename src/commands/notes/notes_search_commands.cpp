/*
 * Serves the notes_search command by decoding its "args" record, running the search with a shared
 * text cache and encoding the result as JSON; a failure in decoding or searching becomes the
 * reply.
 */
#include "commands/notes/notes_search_commands.h"

#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "graph/notes_search.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace quorval {

// A task body, so the walk and the reads already run on the blocking pool.
static Reply notes_search_body(graph::NoteTextCache& notes, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", graph::decode_notes_search_args));
    auto const found = QV_TRY(graph::notes_search(args, &notes));
    return graph::notes_search_result_to_json(found);
}

void register_notes_search_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    // The cache is obtained once at registration and bound to the handler, so later searches use
    // it again.
    auto notes = setup.state<graph::NoteTextCache>(
        [&services] { return std::make_shared<graph::NoteTextCache>(services.clock); });
    dispatcher.set_handler(CommandId::notes_search, with_state(std::move(notes), notes_search_body));
}

} // namespace quorval
