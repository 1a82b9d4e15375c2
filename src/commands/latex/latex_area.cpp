/*
 * Binds the LaTeX commands by passing one setup to three registration functions in turn.
 */
#include "commands/latex/latex_area.h"

#include "areas/area_list.h"
#include "areas/area_setup.h"

namespace quorval {

void register_latex_area(AreaSetup& setup)
{
    register_latex_references(setup);
    register_latex_compile(setup);
    register_latex_synctex(setup);
}

} // namespace quorval
