// The account commands: how the alphaXiv account is connected, a pasted API
// key, and the sign-out.
#pragma once

#include <memory>

namespace quorval {

class AreaSetup;

namespace alphaxiv {
class AlphaxivContext;
}

void register_alphaxiv_account_commands(AreaSetup& setup, std::shared_ptr<alphaxiv::AlphaxivContext> context);

} // namespace quorval
