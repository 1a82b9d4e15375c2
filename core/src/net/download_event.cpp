/*
 * Turns a download event into its JSON message: std::visit picks the writer overload for the
 * alternative held, which builds a fresh object.
 */
#include "net/download_event.h"

#include <nlohmann/json.hpp>

namespace quorval::net {

namespace {

// An alternative added to DownloadEvent needs an overload here, or the std::visit call stops
// compiling.
struct DownloadEventWriter {
    Json operator()(DownloadProgress const& progress) const
    {
        Json out = Json::object();
        out["type"] = "progress";
        out["received"] = progress.received;
        // Tests presence, not value: a known total of 0 is written as 0, not null. Both arms are
        // wrapped in Json because a number and nullptr have no common type.
        out["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
        return out;
    }
    Json operator()(DownloadDone const& done) const
    {
        Json out = Json::object();
        out["type"] = "done";
        out["file"] = done.file;
        out["sizeBytes"] = done.size_bytes;
        return out;
    }
    Json operator()(DownloadFailed const& failed) const
    {
        Json out = Json::object();
        out["type"] = "error";
        out["message"] = failed.message;
        return out;
    }
};

} // namespace

Json download_event_json(DownloadEvent const& event)
{
    return std::visit(DownloadEventWriter {}, event);
}

} // namespace quorval::net
