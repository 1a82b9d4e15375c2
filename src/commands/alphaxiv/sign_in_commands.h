// The browser sign-in to alphaXiv and its cancel.
#pragma once

#include <memory>

namespace quorval {

class AreaSetup;

namespace alphaxiv {
class AlphaxivContext;
}

void register_alphaxiv_sign_in_commands(AreaSetup& setup, std::shared_ptr<alphaxiv::AlphaxivContext> context);

} // namespace quorval
