#include "commands/system/terminal_commands.h"

#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "terminal/terminals.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace quorval {

namespace {

// Runs on the blocking pool (a Task row). Options the system could not pass
// on are refused before an id is taken; a start that fails uses its id up.
Reply pty_create_body(CommandCall& call, TerminalSessions& sessions)
{
    auto const options = QV_TRY(call.arg<PtyCreateOptions>("opts"));
    if (auto checked = check_pty_options(options); !checked)
        return std::unexpected(Json(call.wrap_error("opts", checked.error())));
    auto& app = call.app();
    // Both events go to every web view; a failed emission is ignored.
    auto id = sessions.create(options, [&app](std::string const& event, Json const& payload) {
        (void)app.emit(event, payload);
    });
    if (!id)
        return std::unexpected(Json(std::move(id).error()));
    return Json(*id);
}

Reply pty_attach_body(CommandCall& call, TerminalSessions& sessions)
{
    auto const id = QV_TRY(call.arg<std::uint64_t>("id"));
    auto snapshot = sessions.attach(id);
    if (!snapshot)
        return Json(nullptr);
    return Json { { "data", std::move(snapshot->data) }, { "seq", snapshot->seq } };
}

Reply pty_write_body(CommandCall& call, TerminalSessions& sessions)
{
    auto const id = QV_TRY(call.arg<std::uint64_t>("id"));
    auto const data = QV_TRY(call.arg<std::string>("data"));
    if (auto wrote = sessions.write(id, data); !wrote)
        return std::unexpected(Json(std::move(wrote).error()));
    return Json(nullptr);
}

Reply pty_resize_body(CommandCall& call, TerminalSessions& sessions)
{
    auto const id = QV_TRY(call.arg<std::uint64_t>("id"));
    auto const cols = QV_TRY(call.arg<std::uint16_t>("cols"));
    auto const rows = QV_TRY(call.arg<std::uint16_t>("rows"));
    sessions.resize(id, cols, rows);
    return Json(nullptr);
}

Reply pty_kill_body(CommandCall& call, TerminalSessions& sessions)
{
    auto const id = QV_TRY(call.arg<std::uint64_t>("id"));
    sessions.kill(id);
    return Json(nullptr);
}

// Runs at once on the delivering thread (a Sync row).
Reply pty_key_focus_body(CommandCall& call, TerminalSessions& sessions)
{
    auto const focused = QV_TRY(call.arg<bool>("focused"));
    sessions.set_key_focus(call.window_label(), focused);
    return Json(nullptr);
}

} // namespace

void register_terminal_commands(AreaSetup& setup)
{
    // The sessions belong to the process; at exit every shell is ended and
    // every session thread joined.
    auto sessions = setup.state<TerminalSessions>();
    setup.own("terminal sessions", [sessions] { sessions->stop(); });
    // Every session ends with the main window (before its state is flushed);
    // no other window's end touches them.
    setup.on_window_destroyed([sessions](shell::Shell&, std::string const& label) {
        if (label == "main")
            kill_all_terminals(*sessions);
    });
    auto bind = [&setup, sessions](CommandId id, Reply (*body)(CommandCall&, TerminalSessions&)) {
        setup.dispatcher().set_handler(id, [sessions, body](CommandCall& call) { return body(call, *sessions); });
    };
    bind(CommandId::pty_create, pty_create_body);
    bind(CommandId::pty_attach, pty_attach_body);
    bind(CommandId::pty_write, pty_write_body);
    bind(CommandId::pty_resize, pty_resize_body);
    bind(CommandId::pty_kill, pty_kill_body);
    bind(CommandId::pty_key_focus, pty_key_focus_body);
}

} // namespace quorval
