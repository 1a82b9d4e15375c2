#include "records/paper_sidecars.h"

#include "base/text.h"

#include <algorithm>

namespace quorval::records {

bool is_paper_sidecar_name(std::string_view name)
{
    return std::ranges::any_of(kPaperSidecarNames,
        [name](std::string_view sidecar) { return text::equal_ignoring_ascii_case(name, sidecar); });
}

} // namespace quorval::records
