// The running workspace actors, one per open universe root. Each owns its
// universe's workspace state and takes requests through a bounded queue; the
// exit flush and the close of `main` reach them only through that queue.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/oneshot.h"

namespace quorval::workspace {

/// Asks the actor to write its state file now and answer on `reply`.
struct FlushRequest {
    rt::OneShotSender<bool> reply;
};

/// Asks the actor to cancel its delayed save, write its state file at once
/// and end; its queue is closed from then on.
struct FinalSave { };

using ActorMessage = std::variant<FlushRequest, FinalSave>;
using ActorQueue = rt::Channel<ActorMessage>;

struct ActorEntry {
    std::filesystem::path root;
    std::shared_ptr<ActorQueue> queue;
};

/// The workspace actors that run, one per root.
class ActorTable {
public:
    void insert(std::filesystem::path root, std::shared_ptr<ActorQueue> queue);
    void remove(std::filesystem::path const& root);
    std::vector<ActorEntry> snapshot() const;

private:
    Guarded<std::vector<ActorEntry>> m_actors;
};

/// The queue of the actor that runs for `root`, compared as text byte for
/// byte, or null. Never starts an actor.
std::shared_ptr<ActorQueue> find_workspace_actor(ActorTable const& table, std::string_view root);

/// Asks the actor to write its state now and waits until it has. Fails with
/// "channel closed" when the actor is gone or drops the request.
[[nodiscard]] Result<void> workspace_state_flush(ActorQueue& queue);

/// Sends every actor of a snapshot the flush request and waits for each
/// answer in turn; an actor whose queue is closed is skipped.
void flush_all_workspace_states(ActorTable const& table);

/// Sends every actor of a snapshot its final-save message, waiting only for
/// room in each queue; an actor that is gone is skipped.
void send_final_save_to_all(ActorTable const& table);

} // namespace quorval::workspace
