// The alphaXiv area's state: the one record of the account and what it runs
// on, made from the program's services on the first ask.
#pragma once

#include <memory>

namespace quorval {

class AreaSetup;
struct AppServices;

namespace alphaxiv {
class AlphaxivContext;
}

/// The services the alphaXiv record runs on, taken from the program's.
[[nodiscard]] std::shared_ptr<alphaxiv::AlphaxivContext> make_alphaxiv_context(AppServices const& services);

/// The area's record: the one a test provided, else made on the first ask.
[[nodiscard]] std::shared_ptr<alphaxiv::AlphaxivContext> alphaxiv_area_context(AreaSetup& setup);

} // namespace quorval
