/*
 * Reads and edits the user's alphaXiv library through tool calls. Both edits run through one
 * helper, which purges the cached folder feeds once the tool has succeeded. The paper lookup makes
 * two calls side by side, notes on a spawned job and library on the calling thread, and joins them
 * through a oneshot channel.
 */
#include "alphaxiv/folders.h"

#include "alphaxiv/credentials.h"
#include "alphaxiv/enrichment.h"
#include "alphaxiv/tool_calls.h"
#include "base/clock.h"
#include "base/oneshot.h"
#include "base/runtime.h"
#include "base/utf8.h"

#include <chrono>
#include <utility>

namespace quorval::alphaxiv {

namespace {

// Matches the keys alphaxiv_feed_key builds for folders, "alphaxiv:folder:<id>:<count>", so one
// purge covers every folder at every count and leaves the other lists cached.
constexpr std::string_view kAlphaxivFolderPurgePrefix = "alphaxiv:folder:";
constexpr std::string_view kAlphaxivNoNotesPrefix = "The user has no notes";
constexpr std::string_view kAlphaxivNotesHeadPrefix = "The user's notes on";

// The notes call may take its credential-store read, a refresh, a handshake
// and a retried tool call; past all of that it has failed for certain, and
// the paper is answered without notes.
constexpr auto kAlphaxivNotesWaitLimit = kCredentialStoreLimit + 2 * (std::chrono::seconds(60) + kInitializeLimit
                                                                         + kToolCallLimit);

Json alphaxiv_paper_list_arguments(std::string_view key, std::vector<std::string> const& ids,
    std::optional<std::string> const& folder_id)
{
    Json arguments = Json::object();
    if (folder_id)
        arguments["folder_id"] = *folder_id;
    arguments[std::string(key)] = ids;
    return arguments;
}

Result<std::string> alphaxiv_folder_edit(AlphaxivContext& context, std::string_view tool,
    std::vector<std::string> const& paper_ids, std::optional<std::string> const& folder_id)
{
    // A failed call returns here, before the purge, so the cached folder feeds stay when the edit
    // did not succeed.
    auto text = QV_TRY(call_alphaxiv_tool_text(context, tool,
        alphaxiv_paper_list_arguments("paper_ids_or_urls", paper_ids, folder_id)));
    context.purge_feed_cache_prefix(kAlphaxivFolderPurgePrefix);
    return text;
}

} // namespace

std::optional<std::string> paper_notes_text(std::string_view answer)
{
    auto notes = trim_unicode_white_space(answer);
    // The prefixes are compared with the very start of the text, so the trimming has to come
    // first.
    if (notes.empty() || notes.starts_with(kAlphaxivNoNotesPrefix))
        return std::nullopt;
    if (notes.starts_with(kAlphaxivNotesHeadPrefix)) {
        // "The user's notes on X:\n good proof " becomes "good proof". A heading with no line
        // break after it is kept whole, as there is nothing to split off.
        if (auto const line_end = notes.find('\n'); line_end != std::string_view::npos) {
            notes = trim_unicode_white_space(notes.substr(line_end + 1));
            if (notes.empty())
                return std::nullopt;
        }
    }
    return std::string(notes);
}

Result<std::vector<AlphaxivFolder>> alphaxiv_folder_list(AlphaxivContext& context)
{
    auto const answer = QV_TRY(call_alphaxiv_tool_json(context, "list_library", Json::object()));
    return parse_alphaxiv_folders(alphaxiv_json_member(answer, "folders"));
}

Result<AlphaxivPaperInfo> alphaxiv_paper_info(std::shared_ptr<AlphaxivContext> const& context,
    std::string_view site_base, std::string_view paper_id)
{
    // An owned copy, because `paper_id` is only a view and the notes job may still run after the
    // caller's text is gone.
    std::string const id(trim_unicode_white_space(paper_id));
    // The notes are asked on a job of their own while this thread looks the
    // paper up; the job holds the context, so it may outlive a given-up wait.
    auto [sender, receiver] = rt::oneshot<Result<std::string>>();
    auto notes_call = [context, id, sender = std::move(sender)]() mutable {
        sender.send(call_alphaxiv_tool_text(*context, "get_paper_notes", Json { { "paper_id_or_url", id } }));
    };
    auto* const runtime = context->services().runtime;
    if (runtime != nullptr)
        runtime->spawn_blocking(std::move(notes_call));
    else
        notes_call();
    auto library = call_alphaxiv_tool_json(*context, "list_library",
        Json { { "paper_ids_or_urls", Json::array({ id }) } });
    // Waiting comes before the library's error is examined, so even a failed lookup returns only
    // after the notes have arrived or the limit has passed.
    auto notes = receiver.wait_for(kAlphaxivNotesWaitLimit, context->clock());
    if (!library)
        return std::unexpected(std::move(library).error());

    AlphaxivPaperInfo info;
    info.paper_id = id;
    info.url = alphaxiv_abs_url(site_base, id);
    info.folders = parse_alphaxiv_folders(alphaxiv_json_member(*library, "folders"));
    info.saved_in = paper_membership_folder_ids(*library);
    // Two layers are checked: the outer one is empty when no answer came in time, the inner one
    // holds an error when the tool call failed. Either way `notes` stays unset.
    if (notes && *notes)
        info.notes = paper_notes_text(**notes);
    return info;
}

Result<std::string> alphaxiv_save_papers(AlphaxivContext& context, std::vector<std::string> const& paper_ids,
    std::optional<std::string> const& folder_id)
{
    return alphaxiv_folder_edit(context, "save_papers_to_folder", paper_ids, folder_id);
}

Result<std::string> alphaxiv_remove_papers(AlphaxivContext& context, std::vector<std::string> const& paper_ids,
    std::optional<std::string> const& folder_id)
{
    // Checked here because the shared helper simply leaves out a missing folder, which is fine for
    // saving but would send a removal that names none.
    if (!folder_id)
        return std::unexpected(std::string(kSayWhichFolderMessage));
    return alphaxiv_folder_edit(context, "remove_papers_from_folder", paper_ids, folder_id);
}

} // namespace quorval::alphaxiv
