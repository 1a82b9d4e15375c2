#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/library/attachments.h"
#include "commands/library/authors.h"
#include "commands/library/index_build.h"
#include "commands/library/index_status.h"
#include "commands/library/papers.h"
#include "commands/library/pdf_text.h"
#include "commands/library/previews.h"

namespace quorval {

void register_library_area(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    register_index_status_commands(dispatcher);
    register_paper_commands(dispatcher, services);
    register_author_commands(dispatcher, services);
    register_attachment_commands(dispatcher, services);
    register_preview_commands(dispatcher, services);
    register_index_build_commands(dispatcher, services);
    register_pdf_text_commands(dispatcher);
}

} // namespace quorval
