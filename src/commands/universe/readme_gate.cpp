/*
 * Lets the universe watcher ask whether a changed path matters to the README index, and wake the
 * refresher, through an interface that hides both. A gate pairs one refresher with the snapshot
 * found at lookup, so all paths put to it are judged against the same state.
 */
#include "commands/universe/readme_gate.h"

#include "universe/readme_refresher.h"

namespace quorval::universe {

namespace {

class RefresherGate final : public ReadmeBatchGate {
public:
    RefresherGate(std::shared_ptr<ReadmeRefresher> refresher, std::shared_ptr<ReadmeIndexSnapshot const> snapshot)
        : m_refresher(std::move(refresher))
        , m_snapshot(std::move(snapshot))
    {
    }

    bool relevant(std::filesystem::path const& path) override
    {
        // Before the first build ends nothing is known, so every path counts.
        return !m_snapshot || readme_index_path_is_relevant(*m_snapshot, m_refresher->root(), path);
    }

    void wake() override { wake_readme_refresher(*m_refresher); }

private:
    // Shared, so the refresher stays alive as long as the gate does.
    std::shared_ptr<ReadmeRefresher> m_refresher;
    std::shared_ptr<ReadmeIndexSnapshot const> m_snapshot;
};

} // namespace

std::unique_ptr<ReadmeBatchGate> readme_gate_for_root(ReadmeRefreshers const& refreshers, std::string const& root)
{
    auto found = refreshers.with_snapshot(root);
    if (!found)
        return nullptr;
    return std::make_unique<RefresherGate>(std::move(found->first), std::move(found->second));
}

} // namespace quorval::universe
