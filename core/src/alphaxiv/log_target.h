// The one log target of the alphaXiv integration, core and commands alike.
#pragma once

#include <string_view>

namespace quorval::alphaxiv {

inline constexpr std::string_view kAlphaxivLogTarget = "orvantis_lib::commands::alphaxiv";

} // namespace quorval::alphaxiv
