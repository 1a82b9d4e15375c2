// The source stage's second road: when arXiv has no source archive for a
// paper, the attachments of its OpenReview note are tried in turn until one
// unpacks into the paper's `source` folder. The stage only needs two reads of
// an OpenReview client (a note's attachment fields and one attachment's
// bytes), so it takes them through a small interface: the program's client
// (openreview/openreview_files.h) and a test's fake both stand behind it.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::pipeline {

/// How long one attachment download may take.
inline constexpr std::chrono::seconds kOpenReviewAttachmentTimeout { 180 };

/// One attachment field of a note: its name ("submission_full",
/// "supplementary_material") and the reference the client fetches it by.
struct OpenReviewAttachment {
    std::string name;
    std::string file;

    friend bool operator==(OpenReviewAttachment const&, OpenReviewAttachment const&) = default;
};

/// Why an attachment could not be had: one of "signin-required",
/// "forbidden", "not-found", "rate-limited", "verification-required",
/// "invalid", "server" or "network", and a sentence.
struct OpenReviewFileError {
    std::string code;
    std::string message;

    friend bool operator==(OpenReviewFileError const&, OpenReviewFileError const&) = default;
};

/// The reads the stage makes of an OpenReview client. Blocking; called from
/// the blocking pool, possibly from several jobs at once.
class OpenReviewFiles {
public:
    virtual ~OpenReviewFiles();

    /// The note's attachment fields in the note's order, or why the note
    /// could not be read.
    [[nodiscard]] virtual Result<std::vector<OpenReviewAttachment>> note_attachments(std::string_view note_id) = 0;
    /// The whole body of one attachment (possibly empty).
    [[nodiscard]] virtual std::expected<std::string, OpenReviewFileError> get(std::string_view note_id,
        OpenReviewAttachment const& attachment, std::chrono::seconds limit) = 0;
};

/// The order the stage tries attachments in: "submission_full" first when
/// the note has it, then the others in the note's order.
[[nodiscard]] std::vector<OpenReviewAttachment> openreview_source_try_list(
    std::vector<OpenReviewAttachment> attachments);

/// Tries the note's attachments until one unpacks into the paper's `source`
/// folder, which it then replaces. The folder's path, or nothing when no
/// attachment gave a source; never an error (every problem is logged).
/// Blocking.
[[nodiscard]] std::optional<std::filesystem::path> fetch_openreview_source(std::string_view openreview_id,
    std::filesystem::path const& paper_folder, OpenReviewFiles& client);

} // namespace quorval::pipeline
