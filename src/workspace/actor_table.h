// The owners of the universes' workspace states, one per root. Each owner is
// a task that holds its universe's state, takes requests through a bounded
// queue in arrival order and keeps orvantis.json in step; everything that
// reads or changes a workspace state goes through that queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/oneshot.h"
#include "workspace/workspace_action.h"
#include "workspace/workspace_state.h"

namespace quorval::rt {
class Runtime;
}

namespace quorval::workspace {

/// A state as the owner held it at one moment. Shared, never changed: the
/// answer, the delayed write and the events read one state without copying it.
using StateSnapshot = std::shared_ptr<WorkspaceState const>;

/// Adds a window label to the receivers of the owner's events; answers the state.
struct Subscribe {
    std::string label;
    rt::OneShotSender<StateSnapshot> reply;
};

/// Removes a window label from the receivers; no answer.
struct Unsubscribe {
    std::string label;
};

/// Applies one action; answers the new state.
struct Mutate {
    WorkspaceAction action;
    rt::OneShotSender<StateSnapshot> reply;
};

/// Asks the owner to write its state file now and answer on `reply`: false
/// when the file could not be written.
struct Flush {
    rt::OneShotSender<bool> reply;
};

/// Asks the owner to read its state file again; answers the state read.
struct Reload {
    rt::OneShotSender<StateSnapshot> reply;
};

/// Asks the owner to cancel its delayed save, write its state file at once
/// and end; its queue is closed from then on.
struct FinalSave { };

/// Sent by a delayed save of state `generation` that could not write the
/// file: the owner tells the windows and tries again later.
struct SaveFailed {
    std::uint64_t generation = 0;
    std::string error; ///< The write's reason.
};

using ActorMessage = std::variant<Subscribe, Unsubscribe, Mutate, Flush, Reload, FinalSave, SaveFailed>;
using ActorQueue = rt::Channel<ActorMessage>;

/// Room in an owner's queue; a sender that finds it full waits.
inline constexpr std::size_t kMailboxCapacity = 64;

struct ActorEntry {
    std::string root;
    std::shared_ptr<ActorQueue> queue;
};

/// The owners that run, keyed by the root text exactly as its first caller
/// gave it: two spellings of one folder are two owners.
class ActorTable {
public:
    ActorTable() = default;
    /// Closes every queue, so owners blocked on them end.
    ~ActorTable();
    ActorTable(ActorTable const&) = delete;
    ActorTable& operator=(ActorTable const&) = delete;

    void insert(std::string root, std::shared_ptr<ActorQueue> queue);
    void remove(std::string const& root);
    std::vector<ActorEntry> snapshot() const;

    /// The root's queue; when none is registered, or the registered owner has
    /// ended (after its final save), a new queue is registered and `created`
    /// is set: the caller starts its owner.
    std::shared_ptr<ActorQueue> find_or_insert(std::string const& root, bool& created);

    /// Closes every queue: the owners end once they have served what is queued.
    void close_all();

private:
    Guarded<std::vector<ActorEntry>> m_actors;
};

/// The queue of the owner that runs for `root`, compared as text byte for
/// byte, or null. Never starts an owner.
std::shared_ptr<ActorQueue> find_workspace_actor(ActorTable const& table, std::string_view root);

/// Asks the owner to write its state now and waits until it has. Fails with
/// "channel closed" when the owner is gone or drops the request, and with a
/// sentence when the file could not be written.
[[nodiscard]] Result<void> workspace_state_flush(ActorQueue& queue);

/// Asks the owner to read its file again and waits for the state it read.
/// Fails with "channel closed" as workspace_state_flush does.
[[nodiscard]] Result<WorkspaceState> workspace_state_reload(ActorQueue& queue);

/// Sends every owner of a snapshot the flush request and waits for each
/// answer in turn; an owner whose queue is closed is skipped.
void flush_all_workspace_states(ActorTable const& table);

/// How long the program's exit waits for the workspace states to be written.
inline constexpr std::chrono::seconds kExitFlushLimit { 2 };

/// flush_all_workspace_states, giving up after `limit` on the runtime's clock.
/// True when every owner answered in time; on false the flush is left running.
[[nodiscard]] bool flush_all_workspace_states_within(rt::Runtime& runtime, ActorTable const& table,
    std::chrono::steady_clock::duration limit);

/// Sends every owner of a snapshot its final-save message, waiting only for
/// room in each queue; an owner that is gone is skipped.
void send_final_save_to_all(ActorTable const& table);

} // namespace quorval::workspace
