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
    register_index_status_commands(setup);
    register_paper_commands(setup);
    register_author_commands(setup);
    register_attachment_commands(setup);
    register_preview_commands(setup);
    register_index_build_commands(setup);
    register_pdf_text_commands(setup);
}

} // namespace quorval
