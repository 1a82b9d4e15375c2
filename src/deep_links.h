// Links of the program's URL scheme and second launches: each link goes to
// the one handler responsible for it; a second launch routes its link, opens
// a new window or brings `main` to the front.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace quorval {

class AreaSetup;
struct Url;
namespace rt {
class Runtime;
}
namespace shell {
class Shell;
}

/// The sign-in reply of the product's account: orvantis://oauth/quorval.
bool is_sign_in_callback_url(Url const& url);
/// The sign-in reply of alphaXiv: orvantis://oauth/alphaxiv.
bool is_alphaxiv_oauth_deep_link(Url const& url);

/// Routes one "deep-link://new-url" announcement (a JSON array of URL texts):
/// widget routes to their window, sign-in replies to no one (the sign-in
/// flows wait for them), every other link to the areas' deep-link hooks.
void on_deep_link_urls(shell::Shell& app, AreaSetup const& areas, Json const& payload);

/// The single-instance callback: the second process's arguments (its own
/// path first) and its working folder, which is not used.
void on_second_instance(shell::Shell& app, rt::Runtime& runtime, std::vector<std::string> const& args, std::string const& cwd);

} // namespace quorval
