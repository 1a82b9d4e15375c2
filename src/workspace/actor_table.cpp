#include "workspace/actor_table.h"

namespace quorval::workspace {

ActorTable& ActorTable::process()
{
    static ActorTable table;
    return table;
}

void ActorTable::insert(std::filesystem::path root, std::shared_ptr<ActorQueue> queue)
{
    std::lock_guard lock(m_mutex);
    for (auto& actor : m_actors) {
        if (actor.root == root) {
            actor.queue = std::move(queue);
            return;
        }
    }
    m_actors.push_back(ActorEntry { std::move(root), std::move(queue) });
}

void ActorTable::remove(std::filesystem::path const& root)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_actors, [&](ActorEntry const& actor) { return actor.root == root; });
}

std::vector<ActorEntry> ActorTable::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_actors;
}

std::shared_ptr<ActorQueue> find_workspace_actor(std::string_view root, ActorTable& table)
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

void flush_all_workspace_states(ActorTable& table)
{
    for (auto const& actor : table.snapshot()) {
        auto [reply, answer] = rt::oneshot<bool>();
        if (!actor.queue->send(ActorMessage { FlushRequest { std::move(reply) } }))
            continue;
        answer.wait();
    }
}

void send_final_save_to_all(ActorTable& table)
{
    for (auto const& actor : table.snapshot())
        actor.queue->send(ActorMessage { FinalSave {} });
}

} // namespace quorval::workspace
