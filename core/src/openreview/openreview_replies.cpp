/*
 * Works out which replies a user can post in a forum and under which names, then posts one and
 * finds out which note it became. Loading fetches the forum's notes, reads the open invitations
 * against them and asks the server which signatures the session may use. Posting runs that whole
 * load again, checks the request against the fresh options and sends the edit. The notes from that
 * load also serve as the picture from before the post: when the answer names no note, or none
 * arrives, the forum is searched for a matching note that wasn't in it.
 */
#include "openreview/openreview_replies.h"

#include "base/log.h"
#include "base/url.h"
#include "openreview/openreview_cache.h"
#include "openreview/openreview_forum_records.h"
#include "openreview/openreview_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorval::openreview {

namespace {

constexpr std::string_view kRepliesLogTarget = "orvantis_core::fetch::openreview_replies";
// Allowance in milliseconds for a server clock that runs behind the local one when note dates are
// compared with the time of posting.
constexpr std::int64_t kPostedReplyLeewayMs = 5000;

OpenReviewError openreview_invalid(std::string message)
{
    return { OpenReviewErrorCode::Invalid, std::move(message), 0, std::nullopt };
}

std::optional<std::string> note_id_of(Json const& note)
{
    if (!note.is_object())
        return std::nullopt;
    auto const it = note.find("id");
    if (it == note.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A "ddate" of null counts as not deleted; any other value, whatever its type, counts as deleted.
bool note_is_deleted(Json const& note)
{
    if (!note.is_object())
        return false;
    auto const it = note.find("ddate");
    return it != note.end() && !it->is_null();
}

// "/groups?" and the query; the answer's "groups" list, or the request's error.
std::expected<Json, OpenReviewError> signatory_groups(OpenReviewContext& context, std::string_view selector,
    std::string_view value, std::string_view profile_id)
{
    auto const path = "/groups?" + std::string(selector) + "=" + form_urlencode(value)
        + "&signatory=" + form_urlencode(profile_id);
    auto answer = QV_TRY(openreview_get_json(context, path, OpenReviewApiVersion::V2, OpenReviewAuth::Required));
    // An answer without a usable list reads as "no groups", so the candidate is passed over and
    // the load goes on. Only a failed request is an error.
    if (!answer.is_object())
        return Json::array();
    auto const it = answer.find("groups");
    if (it == answer.end() || !it->is_array())
        return Json::array();
    return std::move(*it);
}

// The answer's "/note/id" when it is text.
std::optional<std::string> answered_note_id(Json const& answer)
{
    if (!answer.is_object())
        return std::nullopt;
    auto const note = answer.find("note");
    return note == answer.end() ? std::nullopt : note_id_of(*note);
}

// The session can have several profile names, and a signature under any of them is the user's own.
bool own_profile_id(OpenReviewSession const& session, std::string_view id)
{
    return id == session.profile_id || std::ranges::find(session.usernames, id) != session.usernames.end();
}

std::string site_host(OpenReviewContext const& context)
{
    // Falls back to the site text as configured when it has no host to show, so the message that
    // uses it always names a place.
    if (auto const url = Url::parse(context.site()); url && url->host && !url->host->empty())
        return *url->host;
    return context.site();
}

} // namespace

Json signature_choice_json(SignatureChoice const& choice)
{
    Json out = Json::object();
    out["value"] = choice.value;
    out["label"] = choice.label;
    out["anonymous"] = choice.anonymous;
    return out;
}

Json reply_option_entry_json(ReplyOptionEntry const& entry)
{
    Json out = Json::object();
    out["option"] = reply_option_json(entry.option);
    auto signatures = Json::array();
    for (auto const& choice : entry.signatures)
        signatures.push_back(signature_choice_json(choice));
    out["signatures"] = std::move(signatures);
    return out;
}

Json reply_options_result_json(ReplyOptionsResult const& result)
{
    Json out = Json::object();
    out["forumId"] = result.forum_id;
    auto options = Json::array();
    for (auto const& entry : result.options)
        options.push_back(reply_option_entry_json(entry));
    out["options"] = std::move(options);
    out["readOnly"] = result.read_only;
    return out;
}

std::expected<std::vector<SignatureChoice>, OpenReviewError> resolve_reply_signatures(OpenReviewContext& context,
    OpenReviewSession const& session, std::vector<SignatureCandidate> const& candidates)
{
    std::vector<SignatureChoice> choices;
    for (auto const& candidate : candidates) {
        // A literal profile id is settled from the session alone, without a request. Someone
        // else's profile is skipped silently, since the user can't sign as them.
        if (!candidate.is_prefix && candidate.value.starts_with('~')) {
            if (own_profile_id(session, candidate.value))
                choices.push_back({ candidate.value, openreview_profile_display_name(candidate.value), false });
            continue;
        }
        if (!candidate.is_prefix) {
            auto groups = signatory_groups(context, "id", candidate.value, session.profile_id);
            if (!groups) {
                // The server's way of saying this user can't sign as the group.
                if (groups.error().code == OpenReviewErrorCode::Forbidden
                    || groups.error().code == OpenReviewErrorCode::NotFound)
                    continue;
                return std::unexpected(std::move(groups).error());
            }
            // The server lists the group only when the profile may sign for it, so a non-empty
            // list is the permission. The candidate's own value is offered, not the id in the
            // answer.
            if (!groups->empty())
                choices.push_back({ candidate.value, openreview_group_label(candidate.value), true });
            continue;
        }
        // The groups query takes a plain prefix, so the pattern's ending goes:
        // "V/Submission5/Reviewer_.*" is asked for as "V/Submission5/Reviewer_". The loop also
        // strips a repeated ending. If nothing is left, no request is made, as it would match
        // without limit.
        std::string_view prefix = candidate.value;
        while (prefix.ends_with(".*"))
            prefix.remove_suffix(2);
        if (!prefix.empty() && !candidate.value.starts_with('~')) {
            auto const groups = QV_TRY(signatory_groups(context, "prefix", prefix, session.profile_id));
            // One pattern can yield several choices, one for each group the user may sign as;
            // groups without a text id are left out.
            for (auto const& group : groups) {
                if (auto id = note_id_of(group)) {
                    auto label = openreview_group_label(*id);
                    choices.push_back({ std::move(*id), std::move(label), true });
                }
            }
        } else if (candidate.value.starts_with('~')) {
            // A pattern over profiles, such as "~.*", stands for the user's own profile, so it
            // offers the session's id and name without asking the server.
            choices.push_back({ session.profile_id, session.name, false });
        }
    }

    // A group that two candidates name (by id and by pattern, say) is
    // offered once, where it was first found.
    std::vector<SignatureChoice> unique;
    // Compared by value only, so the label and the anonymous flag of the first find are the ones
    // kept.
    for (auto& choice : choices) {
        if (std::ranges::none_of(unique, [&](SignatureChoice const& seen) { return seen.value == choice.value; }))
            unique.push_back(std::move(choice));
    }
    // Anonymous choices come first, and among equals those ending in "/Authors". The sort is
    // stable, so the rest stay in the order found: "~A1", "V/Reviewer_x", "V/Authors" becomes
    // "V/Authors", "V/Reviewer_x", "~A1".
    std::ranges::stable_sort(unique, [](SignatureChoice const& a, SignatureChoice const& b) {
        if (a.anonymous != b.anonymous)
            return a.anonymous;
        return a.value.ends_with("/Authors") && !b.value.ends_with("/Authors");
    });
    return unique;
}

std::expected<LoadedReplyOptions, OpenReviewError> load_openreview_reply_options_with_notes(
    OpenReviewContext& context, OpenReviewCommandContext const& command, std::string_view forum_id)
{
    auto forum = QV_TRY(fetch_forum_notes(context, forum_id));
    LoadedReplyOptions loaded;
    loaded.result.forum_id = std::string(forum_id);
    loaded.forum_notes = std::move(forum.notes);
    // Replies are offered only for forums read from version 2. The notes are still returned, and
    // the empty option list comes with read_only set, so a caller can tell this from a forum where
    // nothing is open.
    if (forum.api != OpenReviewApiVersion::V2) {
        loaded.result.read_only = true;
        return loaded;
    }

    std::string domain;
    // The venue's domain is read from the forum's root note, the one whose id is the forum id. If
    // it is missing or names no venue, the domain stays empty and the invitations query goes out
    // without that filter.
    auto const root = std::ranges::find_if(loaded.forum_notes,
        [&](Json const& note) { return note_id_of(note) == forum_id; });
    if (root != loaded.forum_notes.end())
        domain = note_venue_domain(*root).value_or("");
    auto const venue = load_venue_info(context, command.account_dir, domain, VenueFetch::Yes);

    auto path = "/invitations?replyForum=" + form_urlencode(forum_id) + "&type=note&details=repliedNotes,writable";
    if (!domain.empty())
        path += "&domain=" + form_urlencode(domain);
    auto const answer = QV_TRY(openreview_get_json(context, path, OpenReviewApiVersion::V2, OpenReviewAuth::Required));

    // Deleted notes are kept from the invitation reader but stay in `loaded.forum_notes`, where
    // posting needs them to recognise every note that was there before.
    std::vector<Json> kept;
    for (auto const& note : loaded.forum_notes) {
        if (!note_is_deleted(note))
            kept.push_back(note);
    }
    auto options = read_reply_invitations(answer, forum_id, kept, venue, context.now_ms());
    for (auto& option : options) {
        // An error while resolving one option fails the whole load, so a lost connection can't
        // pass for a shorter list of options.
        auto signatures = QV_TRY(resolve_reply_signatures(context, command.session, option.signature_candidates));
        // An option the user can't sign is of no use and is left out.
        if (signatures.empty())
            continue;
        loaded.result.options.push_back({ std::move(option), std::move(signatures) });
    }
    return loaded;
}

std::expected<ReplyOptionsResult, OpenReviewError> load_openreview_reply_options(OpenReviewContext& context,
    OpenReviewCommandContext const& command, std::string_view forum_id)
{
    auto loaded = QV_TRY(load_openreview_reply_options_with_notes(context, command, forum_id));
    return std::move(loaded.result);
}

// Returns the first match in list order. An edit of an existing note is recognised by id and
// modification time; a new reply must match invitation, parent and first signature, and then be
// new by the known ids or, without those, by its creation date.
std::optional<std::string> find_posted_reply_in(std::vector<Json> const& notes, PostedReplyQuery const& query)
{
    for (auto const& note : notes) {
        auto id = note_id_of(note);
        if (!id)
            continue;
        if (query.note_id) {
            // The id was there before the edit, so only the date shows that the edit arrived. With
            // a start of 995000, a "tmdate" of 994999 is too old and 995000 counts.
            auto const changed = openreview_integer_member(note, "tmdate");
            if (*id == *query.note_id && changed && *changed >= query.start_ms)
                return id;
            continue;
        }
        auto const invitations = note_invitations(note);
        if (std::ranges::find(invitations, query.invitation) == invitations.end())
            continue;
        auto const replyto = note.find("replyto");
        if (replyto == note.end() || !replyto->is_string() || replyto->get_ref<std::string const&>() != query.replyto)
            continue;
        auto const signatures = note.find("signatures");
        // Only the first signature is compared, as the query carries just one.
        if (signatures == note.end() || !signatures->is_array() || signatures->empty()
            || !signatures->front().is_string() || signatures->front().get_ref<std::string const&>() != query.signature)
            continue;
        // With the notes from before the post at hand, they decide: a note
        // among them can't be the new reply however recent (the user's
        // previous reply of a moment ago, say), and one outside them is it
        // however old its date looks to a clock that runs ahead.
        if (query.known_note_ids) {
            if (!query.known_note_ids->contains(*id))
                return id;
            continue;
        }
        // A present "tcdate" decides even when it is no integer.
        auto const created = openreview_integer_member(note, note.contains("tcdate") ? "tcdate" : "cdate");
        if (created && *created >= query.start_ms)
            return id;
    }
    return std::nullopt;
}

std::optional<std::string> find_posted_reply(OpenReviewContext& context, std::string_view forum_id,
    PostedReplyQuery const& query)
{
    auto forum = fetch_forum_notes(context, forum_id);
    // A failed fetch looks the same to the caller as a search without a match; only the log tells
    // them apart.
    if (!forum) {
        log::info(kRepliesLogTarget, "openreview: posted reply search failed",
            { { "code", openreview_error_code_text(forum.error().code) } });
        return std::nullopt;
    }
    return find_posted_reply_in(forum->notes, query);
}

Json post_reply_result_json(PostReplyResult const& result)
{
    Json out = Json::object();
    out["noteId"] = result.note_id;
    // "refreshed" is always written, as null when there was no refresh or it failed.
    out["refreshed"] = result.refreshed ? *result.refreshed : Json(nullptr);
    out["confirmedAfterTimeout"] = result.confirmed_after_timeout;
    return out;
}

OpenReviewForumRefresher openreview_forum_refresher(OpenReviewContext& context, std::filesystem::path account_dir)
{
    // The context is captured by reference, so it must outlive the returned function; the
    // directory is the function's own copy.
    return [&context, account_dir = std::move(account_dir)](std::string_view forum_id) -> std::optional<Json> {
        auto refreshed = refresh_openreview_forum(context, account_dir, forum_id);
        if (!refreshed) {
            log::info(kRepliesLogTarget, "openreview: forum refresh after a post failed",
                { { "code", openreview_error_code_text(refreshed.error().code) } });
            return std::nullopt;
        }
        return forum_refresh_result_json(*refreshed);
    };
}

// Checks run from the broadest to the narrowest: forum writable, invitation still open, signature
// allowed, content accepted. Nothing is sent until all have passed, and each refusal is an Invalid
// error with a text for the user.
std::expected<PostReplyResult, OpenReviewError> post_openreview_reply(OpenReviewContext& context,
    OpenReviewCommandContext const& command, PostReplyArgs const& reply, OpenReviewForumRefresher const& refresh)
{
    // Loaded anew and not taken from the caller, because an invitation may have closed, or a
    // signature been withdrawn, since the options were shown.
    auto const loaded = QV_TRY(load_openreview_reply_options_with_notes(context, command, reply.forum_id));
    if (loaded.result.read_only)
        return std::unexpected(
            openreview_invalid("Replies to this venue can only be posted on " + site_host(context) + "."));
    auto const entry = std::ranges::find_if(loaded.result.options,
        [&](ReplyOptionEntry const& candidate) { return candidate.option.invitation == reply.invitation; });
    if (entry == loaded.result.options.end())
        return std::unexpected(openreview_invalid("This reply isn't open any more. Refresh to see what you can post."));
    if (std::ranges::none_of(entry->signatures,
            [&](SignatureChoice const& choice) { return choice.value == reply.signature; }))
        return std::unexpected(openreview_invalid("You can't post under that name here."));

    // Read once, before the post, so that the check and the search's start time share one moment.
    // A time taken after the post could lie later than the note's own date.
    auto const now_ms = context.now_ms();
    if (auto refusal = check_openreview_reply(entry->option, reply, now_ms))
        return std::unexpected(openreview_invalid(std::move(*refusal)));
    auto const edit = build_openreview_reply_edit(entry->option, reply);

    // At 1000000 the start is 995000. The id set is present even when empty, so for a new reply it
    // decides and the start time matters only for an edit. An empty set means that any matching
    // note is new.
    PostedReplyQuery query { .invitation = reply.invitation, .replyto = reply.replyto, .signature = reply.signature,
        .note_id = reply.note_id, .start_ms = now_ms - kPostedReplyLeewayMs, .known_note_ids = std::set<std::string> {} };
    for (auto const& note : loaded.forum_notes) {
        if (auto id = note_id_of(note))
            query.known_note_ids->insert(std::move(*id));
    }
    // Run only where a reply is known to be stored; an empty function is allowed and gives no
    // refresh.
    auto const refreshed = [&]() -> std::optional<Json> { return refresh ? refresh(reply.forum_id) : std::nullopt; };

    auto const posted = openreview_post(context, "/notes/edits", edit, OpenReviewAuth::Required);
    if (posted) {
        PostReplyResult result;
        // The id in the answer comes first, then the id of the note being edited. If neither
        // exists it stays empty, and the search below is the last resort.
        if (auto answered = answered_note_id(*posted))
            result.note_id = std::move(*answered);
        else if (reply.note_id)
            result.note_id = *reply.note_id;
        // A refresh that fails leaves this empty and doesn't undo the success: the reply has been
        // accepted by now.
        result.refreshed = refreshed();
        if (result.note_id.empty())
            result.note_id = find_posted_reply(context, reply.forum_id, query).value_or("");
        return result;
    }
    // Any other error is handed back as it is, without a search. Only a network failure leaves
    // open whether the reply was stored.
    if (posted.error().code != OpenReviewErrorCode::Network)
        return std::unexpected(posted.error());
    // The request ended without a usable answer: the server may have stored
    // the reply all the same, and posting it again would make two.
    auto found = find_posted_reply(context, reply.forum_id, query);
    // The caller gets the error of the post itself, also when it was the search that failed, so
    // this result doesn't prove that nothing was stored.
    if (!found)
        return std::unexpected(posted.error());
    log::info(kRepliesLogTarget, "openreview: reply confirmed after a failed post", { { "id", *found } });
    return PostReplyResult { .note_id = std::move(*found), .refreshed = refreshed(), .confirmed_after_timeout = true };
}

} // namespace quorval::openreview
