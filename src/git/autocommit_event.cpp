#include "git/autocommit_event.h"

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace quorval {

namespace {
struct AutocommitEventWriter {
    Json operator()(autocommit_event::Committed const& e) const
    {
        Json out = Json::object();
        out["kind"] = "committed";
        out["rootPath"] = e.root_path;
        out["message"] = e.message;
        out["pushed"] = e.pushed;
        out["filesChanged"] = e.files_changed;
        return out;
    }
    Json operator()(autocommit_event::Pulled const& e) const
    {
        Json out = Json::object();
        out["kind"] = "pulled";
        out["rootPath"] = e.root_path;
        return out;
    }
    Json operator()(autocommit_event::SyncConflict const& e) const
    {
        Json out = Json::object();
        out["kind"] = "syncConflict";
        out["rootPath"] = e.root_path;
        out["upstream"] = e.upstream;
        out["files"] = e.files;
        return out;
    }
    Json operator()(autocommit_event::HardResetToRemote const& e) const
    {
        Json out = Json::object();
        out["kind"] = "hardResetToRemote";
        out["rootPath"] = e.root_path;
        out["backup"] = e.backup ? Json(*e.backup) : Json(nullptr);
        return out;
    }
    Json operator()(autocommit_event::PushFailed const& e) const { return failure("pushFailed", e.root_path, e.error); }
    Json operator()(autocommit_event::PullFailed const& e) const { return failure("pullFailed", e.root_path, e.error); }
    Json operator()(autocommit_event::CommitFailed const& e) const
    {
        return failure("commitFailed", e.root_path, e.error);
    }

    static Json failure(char const* kind, std::string const& root, std::string const& error)
    {
        Json out = Json::object();
        out["kind"] = kind;
        out["rootPath"] = root;
        out["error"] = error;
        return out;
    }
};
} // namespace

Json autocommit_event_json(AutocommitEvent const& event)
{
    return std::visit(AutocommitEventWriter {}, event);
}

void emit_autocommit_event(shell::Shell& app, AutocommitEvent const& event)
{
    static_cast<void>(app.emit(kAutocommitEventName, autocommit_event_json(event)));
}

} // namespace quorval
