// The OpenReview commands bound here: `openreview_import` and
// `paper_attach_openreview` (bodies in openreview_imports.cpp). Each hands its
// arguments to the core's routine and answers that routine's result record;
// neither fails as a command once its arguments read.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_openreview_import_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
