/*
 * Carries the progress of a Zotero run to its listener and its task, and ties the run's web access
 * to that task's cancellation. A ZoteroTaskWeb gives the web side one token that either the
 * caller's token or the task can cancel.
 */
#include "zotero/run_support.h"

#include "tasks/task_registry.h"
#include "zotero/web_send.h"

#include <algorithm>

#include <utility>

namespace quorval::zotero {

Json zotero_progress_json(ZoteroProgress const& progress)
{
    Json json = Json::object();
    json["batchId"] = progress.batch_id;
    json["phase"] = progress.phase;
    json["completed"] = progress.completed;
    json["total"] = progress.total;
    json["currentTitle"] = progress.current_title ? Json(*progress.current_title) : Json(nullptr);
    return json;
}

std::string_view zotero_phase_message(ZoteroRunKind kind, std::string_view phase)
{
    bool const import = kind == ZoteroRunKind::Import;
    if (phase == "fetch")
        return import ? "Fetching library" : "Checking Zotero";
    if (phase == "items")
        return import ? "Importing items" : "Syncing items";
    if (phase == "collections" && import)
        return "Importing collections";
    if (phase == "push" && !import)
        return "Sending changes to Zotero";
    return "Finishing";
}

void emit_zotero_progress(ZoteroProgressSink const& sink, tasks::Task* task, ZoteroRunKind kind,
    ZoteroProgress const& progress)
{
    if (sink)
        sink(progress);
    // The sink has had its message by now; a task asked to cancel keeps the text and progress it
    // already shows.
    if (!task || task->is_cancelled())
        return;
    task->set_message(zotero_phase_message(kind, progress.phase));
    if (progress.total != 0)
        task->set_progress(progress.completed, progress.total);
}

ZoteroTaskWeb::ZoteroTaskWeb(ZoteroWeb web, tasks::Task* task)
    : m_web(std::move(web))
{
    if (!task)
        return;
    rt::CancellationToken token;
    // Hooked before m_web.cancel is replaced below; after that the caller's own token could no
    // longer be reached from here.
    if (m_web.cancel)
        m_outer = m_web.cancel->on_cancel([token]() mutable { token.cancel(); });
    m_web.cancel = token;
    // A sleeper of the caller's own (a test's) is asked first; without one
    // zotero_web_send waits in real time on the token set above.
    if (auto const inner = m_web.waiting.sleep) {
        // The token is asked again after the sleep, so a cancel that comes during it still makes
        // the wait report false.
        m_web.waiting.sleep = [inner, token](std::chrono::milliseconds duration) {
            return !token.is_cancelled() && inner(duration) && !token.is_cancelled();
        };
    }
    m_task_cancel = task->on_cancel([token]() mutable { token.cancel(); });
}

} // namespace quorval::zotero
