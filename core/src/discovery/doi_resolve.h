// Turning the DOIs of papers about to be imported into arXiv identifiers.
// DOIs that arXiv itself minted (10.48550/arXiv.<id>) are answered on the
// spot; every other one is looked up through a caller-given OpenAlex lookup.
// The DOIs go one after another, their starts at least kDoiResolveSpacing
// apart on the given clock, so a batch never asks OpenAlex more than about
// nine times a second however fast it answers. Progress is reported before
// each DOI and once at the end, also after a cancel.
#pragma once

#include "base/cancel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::discovery {

/// The least time between the starts of two consecutive DOIs of one batch.
inline constexpr std::chrono::milliseconds kDoiResolveSpacing { 110 };

/// The log target of the resolution.
inline constexpr std::string_view kDoiResolveLogTarget = "orvantis_lib::commands::doi_resolve";

/// One progress message of a batch.
struct DoiResolveProgress {
    std::uint64_t batch_id = 0;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    std::optional<std::string> current; ///< The DOI now handled; none in the last message.
    bool done = false;
};

/// One answered DOI.
struct DoiResolution {
    std::string doi; ///< As given, untrimmed.
    std::optional<std::string> arxiv_id;
    std::optional<std::string> error;
};

/// What the task of one batch shows beside its label.
struct DoiResolveTaskMeta {
    std::uint64_t batch_id = 0;
};

/// "Resolving 1 DOI", "Resolving 0 DOIs", "Resolving 3 DOIs".
[[nodiscard]] std::string doi_resolve_task_label(std::size_t count);

/// The arXiv identifier of a DOI of arXiv's own form (case-insensitive
/// prefix, the rest trimmed with its letters kept); none for any other DOI,
/// and for the bare prefix, which goes to OpenAlex like any DOI.
[[nodiscard]] std::optional<std::string> arxiv_id_of_arxiv_doi(std::string_view trimmed_doi);

/// What the batch needs from its caller. Every member must be set.
struct DoiResolveHooks {
    /// The OpenAlex lookup of one work key ("doi:<trimmed DOI>"): a work,
    /// nothing (unknown, or a failure the lookup has logged), or an error
    /// text that holds no secret.
    std::function<Result<std::optional<Json>>(std::string const& key)> lookup;
    /// Sends one progress message; a failed send is the sender's to ignore.
    std::function<void(DoiResolveProgress const&)> send;
    std::function<void(std::uint64_t completed, std::uint64_t total)> set_progress;
    std::function<bool()> cancelled;
    /// Runs the callback once when a cancel comes (at once when one came);
    /// the spacing wait keeps the registration while it waits.
    std::function<rt::CancelRegistration(std::function<void()>)> on_cancel;
};

/// Handles `dois` in order on `clock` and answers one row per DOI begun. A
/// cancel is looked at before each DOI and cuts a spacing wait short; the
/// DOI whose turn it was is still handled, the later ones get no row.
[[nodiscard]] std::vector<DoiResolution> resolve_dois(
    rt::Clock& clock, std::uint64_t batch_id, std::vector<std::string> const& dois, DoiResolveHooks const& hooks);

} // namespace quorval::discovery

namespace quorval::json {

/// Every key is written, `current` null in the last message.
template <>
struct Record<discovery::DoiResolveProgress> {
    using S = discovery::DoiResolveProgress;
    static constexpr auto description = describe<S>("DoiResolveProgress", ArrayForm::Refused,
        field("batchId", &S::batch_id), field("completed", &S::completed), field("total", &S::total),
        field("current", &S::current), field("done", &S::done));
};

/// Every key is written, null for what the row does not hold.
template <>
struct Record<discovery::DoiResolution> {
    using S = discovery::DoiResolution;
    static constexpr auto description = describe<S>("DoiResolution", ArrayForm::Refused, field("doi", &S::doi),
        field("arxivId", &S::arxiv_id), field("error", &S::error));
};

template <>
struct Record<discovery::DoiResolveTaskMeta> {
    using S = discovery::DoiResolveTaskMeta;
    static constexpr auto description
        = describe<S>("DoiResolveTaskMeta", ArrayForm::Refused, field("batchId", &S::batch_id));
};

} // namespace quorval::json
