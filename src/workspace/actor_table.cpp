#include "workspace/actor_table.h"

namespace quorval::workspace {

void ActorTable::insert(std::filesystem::path root, std::shared_ptr<ActorQueue> queue)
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

void ActorTable::remove(std::filesystem::path const& root)
{
    m_actors.with([&](std::vector<ActorEntry>& actors) {
        std::erase_if(actors, [&](ActorEntry const& actor) { return actor.root == root; });
    });
}

std::vector<ActorEntry> ActorTable::snapshot() const
{
    return m_actors.with([](std::vector<ActorEntry> const& actors) { return actors; });
}

std::shared_ptr<ActorQueue> find_workspace_actor(ActorTable const& table, std::string_view root)
{
    for (auto& actor : table.snapshot()) {
        if (actor.root.native() == root)
            return actor.queue;
    }
    return nullptr;
}

Result<void> workspace_state_flush(ActorQueue& queue)
{
    auto [reply, answer] = rt::oneshot<bool>();
    if (!queue.send(ActorMessage { FlushRequest { std::move(reply) } }))
        return std::unexpected(std::string("channel closed"));
    if (!answer.wait())
        return std::unexpected(std::string("channel closed"));
    return {};
}

void flush_all_workspace_states(ActorTable const& table)
{
    for (auto const& actor : table.snapshot()) {
        auto [reply, answer] = rt::oneshot<bool>();
        if (!actor.queue->send(ActorMessage { FlushRequest { std::move(reply) } }))
            continue;
        answer.wait();
    }
}

void send_final_save_to_all(ActorTable const& table)
{
    for (auto const& actor : table.snapshot())
        actor.queue->send(ActorMessage { FinalSave {} });
}

} // namespace quorval::workspace
