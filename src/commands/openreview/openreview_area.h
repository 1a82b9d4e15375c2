// The OpenReview commands, bound in one place: each group of bodies has its
// own registration, which register_openreview_area calls.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_openreview_area(Dispatcher& dispatcher, AppServices const& services);

/// The account view and sign-out (openreview_account_commands.cpp).
void register_openreview_account_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
