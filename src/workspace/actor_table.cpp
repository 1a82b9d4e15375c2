/*
 * Holds one queue per root and turns flush and reload into blocking calls on the owner that reads
 * the queue. Such a call sends a message carrying a one-shot sender, then waits for its answer.
 * Work on all owners goes over a snapshot, so the table is not locked during a wait; the shared
 * pointers keep a queue alive if its entry is removed meanwhile.
 */
#include "workspace/actor_table.h"

#include "base/runtime.h"

namespace quorval::workspace {

ActorTable::~ActorTable()
{
    close_all();
}

// A replaced queue is not closed, and close_all() no longer reaches it; remove() likewise only
// forgets the entry.
void ActorTable::insert(std::string root, std::shared_ptr<ActorQueue> queue)
{
    m_actors.with([&](std::vector<ActorEntry>& actors) {
        for (auto& actor : actors) {
            if (actor.root == root) {
                actor.queue = std::move(queue);
                return;
            }
        }
        actors.push_back(ActorEntry { std::move(root), std::move(queue) });
    });
}

void ActorTable::remove(std::string const& root)
{
    m_actors.with([&](std::vector<ActorEntry>& actors) {
        std::erase_if(actors, [&](ActorEntry const& actor) { return actor.root == root; });
    });
}

std::vector<ActorEntry> ActorTable::snapshot() const
{
    return m_actors.with([](std::vector<ActorEntry> const& actors) { return actors; });
}

std::shared_ptr<ActorQueue> ActorTable::find_or_insert(std::string const& root, bool& created)
{
    created = false;
    // Lookup and insertion are one locked step, so of two callers racing on a new root only one
    // sees `created` and starts an owner.
    return m_actors.with([&](std::vector<ActorEntry>& actors) {
        for (auto& actor : actors) {
            if (actor.root != root)
                continue;
            // An owner ends only after a final save, which wrote its state: a
            // new owner reads that file and the universe stays usable.
            if (actor.queue->is_closed()) {
                actor.queue = std::make_shared<ActorQueue>(kMailboxCapacity);
                created = true;
            }
            return actor.queue;
        }
        actors.push_back(ActorEntry { root, std::make_shared<ActorQueue>(kMailboxCapacity) });
        created = true;
        return actors.back().queue;
    });
}

void ActorTable::close_all()
{
    for (auto const& actor : snapshot())
        actor.queue->close();
}

std::shared_ptr<ActorQueue> find_workspace_actor(ActorTable const& table, std::string_view root)
{
    // Closed queues are not filtered out: after a final save the entry can still be found, and
    // requests to it fail.
    for (auto& actor : table.snapshot()) {
        if (actor.root == root)
            return actor.queue;
    }
    return nullptr;
}

Result<void> workspace_state_flush(ActorQueue& queue)
{
    auto [reply, answer] = rt::oneshot<bool>();
    if (!queue.send(ActorMessage { Flush { std::move(reply) } }))
        return std::unexpected(std::string("channel closed"));
    auto const written = answer.wait();
    // No value means the request was dropped unanswered; false means the write failed. A read-only
    // owner answers true without writing.
    if (!written)
        return std::unexpected(std::string("channel closed"));
    if (!*written)
        return std::unexpected(std::string("The workspace state could not be written to orvantis.json; the log says why."));
    return {};
}

Result<WorkspaceState> workspace_state_reload(ActorQueue& queue)
{
    auto [reply, answer] = rt::oneshot<StateSnapshot>();
    if (!queue.send(ActorMessage { Reload { std::move(reply) } }))
        return std::unexpected(std::string("channel closed"));
    auto state = answer.wait();
    if (!state || !*state)
        return std::unexpected(std::string("channel closed"));
    // Copies the state, because the snapshot is shared and const.
    return **state;
}

void flush_all_workspace_states(ActorTable const& table)
{
    // One owner's failure does not stop the rest.
    for (auto const& actor : table.snapshot())
        (void)workspace_state_flush(*actor.queue);
}

bool flush_all_workspace_states_within(rt::Runtime& runtime, ActorTable const& table,
    std::chrono::steady_clock::duration limit)
{
    // The table is captured by reference, so it must outlive a flush that overruns the limit.
    return rt::run_with_timeout(runtime, limit, [&table] { flush_all_workspace_states(table); });
}

void send_final_save_to_all(ActorTable const& table)
{
    // Queued behind earlier requests, which are served first; nothing here waits for the write.
    for (auto const& actor : table.snapshot())
        actor.queue->send(ActorMessage { FinalSave {} });
}

} // namespace quorval::workspace
