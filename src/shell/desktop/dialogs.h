// Native file dialogs through GtkFileChooserNative, which uses the desktop
// portal where there is one. The calls block the task that makes them while
// the dialog runs on the loop thread. GTK stays behind this header.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/desktop/loop_access.h"
#include "shell/facilities.h"

struct _GtkWindow;

namespace quorval::shell::desktop {

/// "*.[pP][dD][fF]" for "pdf": GTK's patterns are case-sensitive, the
/// extensions of a filter are not. "*" (or an empty extension) matches every file.
std::string extension_glob(std::string_view extension);

class GtkDialogs final : public DialogFacility {
public:
    /// The window a dialog belongs to, read on the loop thread; nullptr for none.
    using ParentWindow = std::function<_GtkWindow*()>;

    explicit GtkDialogs(LoopAccess loop, ParentWindow parent = {});

    /// Called on the loop thread, each answers nullopt at once (logged): the
    /// wait would stop the loop that runs the dialog.
    std::optional<std::vector<std::string>> pick_files(DialogOptions options) override;
    std::optional<std::string> pick_folder(DialogOptions options) override;
    std::optional<std::string> save_file(DialogOptions options) override;

private:
    enum class Kind : std::uint8_t { Open, Folder, Save };
    std::optional<std::vector<std::string>> run(Kind kind, DialogOptions options);

    LoopAccess m_loop;
    ParentWindow m_parent;
};

} // namespace quorval::shell::desktop
