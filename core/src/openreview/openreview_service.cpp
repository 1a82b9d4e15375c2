/*
 * Turns OpenReview answers and ids into values the rest of the program can show. Venue settings
 * come from a cache file or a group request, laid over defaults, so a missing or odd answer still
 * gives a complete VenueInfo. A forum's notes are asked of the version 2 host first and of version
 * 1 only when that one has none. The classification functions are pure text rules; those for
 * replies and signers take the VenueInfo, so a venue's own names count beside the fixed ones. No
 * state is kept in memory between calls; what persists is the venue files under the account
 * folder.
 */
#include "openreview/openreview_service.h"

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "openreview/openreview.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace quorval::openreview {

namespace {

constexpr std::string_view kOpenReviewServiceLogTarget = "orvantis_core::fetch::openreview_service";

// Cuts at every slash and keeps empty pieces: "a//b" gives "a", "", "b", and an empty text gives
// one empty piece. The result is therefore never empty, which group_label relies on when it takes
// the last segment. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> service_split_slashes(std::string_view text)
{
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        auto const slash = text.find('/', start);
        pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return pieces;
        start = slash + 1;
    }
}

bool service_is_year(std::string_view part)
{
    // Only the shape is tested, not the range, so "0000" passes as well as "2024".
    return part.size() == 4 && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
}

// The content keys of a venue group, beside the member each one sets.
struct VenueContentKey {
    std::string_view key;
    // Exactly one of the two member pointers is set in each row. parse_venue_group tests `text`
    // and otherwise writes through `optional_text` without a check, so a row with neither would
    // dereference a null member pointer.
    std::string VenueInfo::*text = nullptr;
    std::optional<std::string> VenueInfo::*optional_text = nullptr;
};

// The array size is written out, so a new key needs the count raised too. A count larger than the
// rows given would leave blank rows with both pointers null.
std::array<VenueContentKey, 15> const kVenueContentKeys { {
    { "subtitle", &VenueInfo::short_name, nullptr },
    { "review_name", &VenueInfo::review_name, nullptr },
    { "review_rating", &VenueInfo::rating_field, nullptr },
    { "review_confidence", &VenueInfo::confidence_field, nullptr },
    { "meta_review_name", &VenueInfo::meta_review_name, nullptr },
    { "meta_review_recommendation", &VenueInfo::meta_recommendation_field, nullptr },
    { "decision_name", &VenueInfo::decision_name, nullptr },
    { "decision_field_name", &VenueInfo::decision_field, nullptr },
    { "rebuttal_name", &VenueInfo::rebuttal_name, nullptr },
    { "reviewers_anon_name", &VenueInfo::reviewers_anon, nullptr },
    { "area_chairs_anon_name", &VenueInfo::area_chairs_anon, nullptr },
    { "submission_venue_id", nullptr, &VenueInfo::submission_venue_id },
    { "withdrawn_venue_id", nullptr, &VenueInfo::withdrawn_venue_id },
    { "desk_rejected_venue_id", nullptr, &VenueInfo::desk_rejected_venue_id },
    { "rejected_venue_id", nullptr, &VenueInfo::rejected_venue_id },
} };

// An empty "notes" array counts the same as a missing or malformed one. fetch_forum_notes depends
// on this to move on to the version 1 host when version 2 answers successfully but lists nothing.
std::optional<Json> service_notes_of(Json const& answer)
{
    if (!answer.is_object())
        return std::nullopt;
    auto const notes = answer.find("notes");
    if (notes == answer.end() || !notes->is_array() || notes->empty())
        return std::nullopt;
    return *notes;
}

// The whole-number text of a double, clamped to the signed 64-bit range.
std::string service_whole_number_text(double value)
{
    // The literal has no exact double and rounds up to 2^63, one past the largest signed value.
    // The test must be >= because casting 2^63 itself to a 64-bit integer is undefined.
    if (value >= 9223372036854775807.0)
        return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (value <= -9223372036854775808.0)
        return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(value));
}

} // namespace

// ---------------------------------------------------------------------------
// Venue settings

std::string venue_short_name(std::string_view venue_id)
{
    std::string joined;
    bool any = false;
    for (auto const segment : service_split_slashes(venue_id)) {
        if (segment.empty() || segment == "-")
            continue;
        // Without a dot, find gives npos and the whole segment stays. The skipped words are
        // compared after this cut and with exact case, so "workshop" would be kept.
        auto const part = segment.substr(0, segment.find('.'));
        // A segment such as ".x" leaves no word to show.
        if (part.empty() || part == "Main" || part == "Track" || part == "Workshop" || part == "Conference"
            || part == "Submission")
            continue;
        if (any)
            joined += ' ';
        any = true;
        for (char const c : part)
            joined += c == '_' ? ' ' : c;
        // Stopping here drops whatever follows the year: "Foo.org/2023/Workshop/Bar_Baz" reads
        // "Foo 2023", while "Foo.org/Workshop/Bar_Baz/2023" reads "Foo Bar Baz 2023".
        if (service_is_year(part))
            break;
    }
    return any ? joined : std::string(venue_id);
}

VenueInfo default_venue_info(std::string_view venue_id)
{
    VenueInfo info;
    info.id = std::string(venue_id);
    info.short_name = venue_short_name(venue_id);
    return info;
}

VenueInfo parse_venue_group(std::string_view venue_id, Json const& answer)
{
    // Starting from the defaults makes every early return below a usable result, and a key that is
    // skipped simply leaves its default standing.
    auto info = default_venue_info(venue_id);
    if (!answer.is_object())
        return info;
    Json const* group = &answer;
    if (auto const groups = answer.find("groups"); groups != answer.end() && groups->is_array() && !groups->empty()) {
        group = &groups->front();
        if (!group->is_object())
            return info;
    }
    auto const content = group->find("content");
    if (content == group->end() || !content->is_object())
        return info;
    for (auto const& key : kVenueContentKeys) {
        auto member = content->find(key.key);
        if (member == content->end())
            continue;
        Json const* value = &*member;
        // A wrapped setting, {"value": "Official_Review"}, and a bare "Official_Review" end up on
        // the same path. An object without "value" is skipped.
        if (value->is_object()) {
            auto const inner = value->find("value");
            if (inner == value->end())
                continue;
            value = &*inner;
        }
        if (!value->is_string())
            continue;
        auto const trimmed = trim_unicode_white_space(value->get_ref<std::string const&>());
        // A blank text must not replace a default: an empty review name, for example, would stop
        // reply_kind from matching the venue's review name at all.
        if (trimmed.empty())
            continue;
        if (key.text)
            info.*key.text = std::string(trimmed);
        else
            info.*key.optional_text = std::string(trimmed);
    }
    return info;
}

std::string venue_entry_json_text(VenueEntry const& entry)
{
    return json::to_compact(json::encode(entry));
}

Result<VenueEntry> parse_venue_entry(std::string_view text)
{
    // Text that isn't JSON returns from here with the parser's error; JSON that isn't a venue
    // entry fails in the decode below.
    auto parsed = QV_TRY(json::parse(text));
    return json::decode<VenueEntry>(parsed);
}

std::filesystem::path openreview_venue_file(std::filesystem::path const& account_dir, std::string_view venue_id)
{
    // The digest of a text in memory cannot fail; the fallback only keeps
    // the path inside the folder if it ever did.
    return account_dir / "venues" / (sha256_hex(venue_id).value_or(std::string(64, '0')) + ".json");
}

VenueInfo load_venue_info(OpenReviewContext& context, std::filesystem::path const& account_dir,
    std::string_view venue_id, VenueFetch fetch)
{
    // "/groups?id=" with nothing after it is no venue at all, and the
    // defaults of no venue are the same everywhere.
    if (venue_id.empty())
        return default_venue_info(venue_id);

    // Taken before the request and stored with the entry, so its age counts from the start of the
    // fetch and not from its end.
    auto const now = context.now_ms();
    auto const file = openreview_venue_file(account_dir, venue_id);
    // The read gives an optional inside a result, hence the two tests. A file that can't be read,
    // holds nothing or doesn't decode is treated as no cache entry, and the code goes on to the
    // fetch decision.
    if (auto bytes = files::read_file(file); bytes && *bytes) {
        // With the limit at 86,400,000 ms, an entry from time 1,000 is still fresh at 86,400,999
        // and stale at 86,401,000. The future test must come first: an entry dated after `now`
        // would make the unsigned difference wrap to a huge number and look very old.
        if (auto entry = parse_venue_entry(**bytes)) {
            // The unsigned difference is exact for any two 64-bit times.
            bool const fresh = entry->fetched_at_ms > now
                || static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(entry->fetched_at_ms)
                    < static_cast<std::uint64_t>(kVenueCacheFreshMs);
            // The file name is only a digest, so the id stored inside is compared as well; an
            // entry naming another venue is passed over however fresh it is.
            if (fresh && entry->info.id == venue_id)
                return std::move(entry->info);
        }
    }
    // A stale entry isn't used as a substitute here: without permission to fetch, the caller gets
    // plain defaults.
    if (fetch == VenueFetch::No)
        return default_venue_info(venue_id);

    auto const answer = openreview_get_json(context, "/groups?id=" + form_urlencode(venue_id), OpenReviewApiVersion::V2,
        OpenReviewAuth::Optional);
    // Nothing is written on this path, so the defaults of a failed request don't stay in the cache
    // for a day and the next fetching call asks again.
    if (!answer) {
        log::debug(kOpenReviewServiceLogTarget, "openreview: venue group unavailable",
            { { "code", openreview_error_code_text(answer.error().code) } });
        return default_venue_info(venue_id);
    }
    // An answer without readable settings also parses to the defaults, and those are cached like
    // any others until the entry goes stale.
    auto info = parse_venue_group(venue_id, *answer);

    std::error_code ignored;
    // If the folder can't be made, the write below fails too, and both are ignored: the settings
    // are already in hand, and the only cost is another request next time.
    std::filesystem::create_directories(file.parent_path(), ignored);
    (void)files::atomic_write_blocking(file, venue_entry_json_text(VenueEntry { info, now }));
    return info;
}

// ---------------------------------------------------------------------------
// A forum's notes

std::expected<ForumNotes, OpenReviewError> fetch_forum_notes(OpenReviewContext& context, std::string_view forum_id)
{
    auto const encoded = form_urlencode(forum_id);
    auto const v2 = openreview_get_json(context, "/notes?forum=" + encoded + "&details=invitation&trash=true&limit=1000",
        OpenReviewApiVersion::V2, OpenReviewAuth::Required);
    if (v2) {
        if (auto notes = service_notes_of(*v2))
            return ForumNotes { OpenReviewApiVersion::V2, std::move(*notes).get<std::vector<Json>>() };
    } else if (v2.error().code != OpenReviewErrorCode::NotFound) {
        // Going on to version 1 after, say, a refused or broken request could hide the real cause
        // behind a "not-found" from the other host.
        return std::unexpected(v2.error());
    }

    // A failure of this second request goes to the caller unchanged; the 404 built below is for an
    // answer that arrived without notes.
    auto const v1 = QV_TRY(openreview_get_json(context, "/notes?forum=" + encoded + "&trash=true&limit=1000",
        OpenReviewApiVersion::V1, OpenReviewAuth::Required));
    if (auto notes = service_notes_of(v1))
        return ForumNotes { OpenReviewApiVersion::V1, std::move(*notes).get<std::vector<Json>>() };
    return std::unexpected(OpenReviewError { OpenReviewErrorCode::NotFound, std::string(kOpenReviewNoDiscussion), 404, {} });
}

// ---------------------------------------------------------------------------
// Classification

std::vector<std::string> note_invitations(Json const& note)
{
    std::vector<std::string> out;
    if (!note.is_object())
        return out;
    if (auto const list = note.find("invitations"); list != note.end() && list->is_array()) {
        for (auto const& item : *list) {
            if (item.is_string())
                out.push_back(item.get<std::string>());
        }
        // Returning even when nothing was collected keeps the older single "invitation" from being
        // mixed in once the note has a list.
        return out;
    }
    if (auto const one = note.find("invitation"); one != note.end() && one->is_string())
        out.push_back(one->get<std::string>());
    return out;
}

std::string_view invitation_short_name(std::string_view invitation)
{
    // The last marker is taken, and 3 is its length:
    // "ABC.cc/2024/Conference/Submission12/-/Official_Review" gives "Official_Review". The result
    // is a view into the argument.
    auto const at = invitation.rfind("/-/");
    return at == std::string_view::npos ? invitation : invitation.substr(at + 3);
}

std::string humanize_name(std::string_view text)
{
    std::string spaced(text);
    std::ranges::replace(spaced, '_', ' ');
    return std::string(trim_unicode_white_space(spaced));
}

ReplyKind reply_kind(std::string_view invitation, VenueInfo const& venue)
{
    // The first match wins, so the order of the tests is part of the rule: "Rebuttal_Comment"
    // contains both words and is a Rebuttal because that test comes before the one for comments.
    // Venue names are compared with `name` in its original case, the fixed words with `lower`.
    auto const name = invitation_short_name(invitation);
    auto const lower = text::ascii_lower(name);
    // A venue name left blank (a hand-edited cache file) names nothing, or
    // every invitation without a name would match it.
    auto const is_venue_name = [&](std::string const& venue_name) { return !venue_name.empty() && name == venue_name; };
    auto const contains = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    if (is_venue_name(venue.review_name) || lower == "review" || lower == "official_review")
        return ReplyKind::Review;
    if (is_venue_name(venue.meta_review_name) || contains("meta_review"))
        return ReplyKind::MetaReview;
    if (is_venue_name(venue.decision_name) || lower == "decision")
        return ReplyKind::Decision;
    if (is_venue_name(venue.rebuttal_name) || contains("rebuttal") || lower == "author_response")
        return ReplyKind::Rebuttal;
    if (contains("comment"))
        return ReplyKind::Comment;
    if (contains("withdraw"))
        return ReplyKind::Withdrawal;
    return ReplyKind::Other;
}

NoteAuthor note_author_from_signature(std::string_view signature, VenueInfo const& venue)
{
    NoteAuthor author;
    author.signature = std::string(signature);
    if (signature.starts_with('~')) {
        author.role = SignerRole::Person;
        author.label = openreview_profile_display_name(signature);
        return author;
    }
    auto const slash = signature.rfind('/');
    auto const last = slash == std::string_view::npos ? signature : signature.substr(slash + 1);

    struct Prefix {
        std::string_view prefix;
        SignerRole role;
        std::string_view label;
    };
    // Tried from top to bottom, first match wins. The venue's own prefixes are views into `venue`,
    // which outlives this local table.
    Prefix const prefixes[] = {
        { venue.reviewers_anon, SignerRole::Reviewer, "Reviewer " },
        { "Reviewer_", SignerRole::Reviewer, "Reviewer " },
        { "AnonReviewer", SignerRole::Reviewer, "Reviewer " },
        { "Senior_Area_Chair_", SignerRole::SeniorAreaChair, "Senior Area Chair " },
        { venue.area_chairs_anon, SignerRole::AreaChair, "Area Chair " },
        { "Area_Chair_", SignerRole::AreaChair, "Area Chair " },
        { "Ethics_Reviewer_", SignerRole::EthicsReviewer, "Ethics Reviewer " },
    };
    // A match needs at least one character after the prefix, since that remainder becomes the
    // anonymous id. "ABC.cc/2024/Conference/Submission12/Reviewer_h7Kx" has the last segment
    // "Reviewer_h7Kx", giving the label "Reviewer h7Kx" and the id "h7Kx".
    for (auto const& rule : prefixes) {
        // An empty venue prefix would make every signer anonymous.
        if (rule.prefix.empty() || last.size() <= rule.prefix.size() || !last.starts_with(rule.prefix))
            continue;
        auto const rest = last.substr(rule.prefix.size());
        author.role = rule.role;
        author.label = std::string(rule.label) + std::string(rest);
        author.anon_id = std::string(rest);
        return author;
    }

    struct Whole {
        std::string_view name;
        SignerRole role;
        std::string_view label;
    };
    constexpr Whole kWholeNames[] = {
        { "Authors", SignerRole::Authors, "Authors" },
        { "Area_Chairs", SignerRole::AreaChair, "Area Chairs" },
        { "Program_Chairs", SignerRole::ProgramChairs, "Program Chairs" },
        { "Senior_Area_Chairs", SignerRole::SeniorAreaChair, "Senior Area Chairs" },
    };
    for (auto const& rule : kWholeNames) {
        if (last == rule.name) {
            author.role = rule.role;
            author.label = std::string(rule.label);
            return author;
        }
    }
    // Has to follow the whole names, or "Area_Chairs" would be caught here and lose its plural
    // label. What remains are forms such as a bare "Area_Chair", labelled without an id.
    if (last.starts_with("Area_Chair")) {
        author.role = SignerRole::AreaChair;
        author.label = "Area Chair";
        return author;
    }
    author.role = SignerRole::Other;
    author.label = humanize_name(last);
    return author;
}

std::string group_label(std::string_view group_id)
{
    if (group_id == "everyone")
        return "Everyone";
    if (group_id.starts_with('~'))
        return openreview_profile_display_name(group_id);

    auto const segments = service_split_slashes(group_id);
    // The tail is what follows the first submission segment, or just the last segment when there
    // is none. So "ABC.cc/2024/Conference/Submission12/Area_Chairs" and
    // "ABC.cc/2024/Conference/Area_Chairs" both leave "Area_Chairs" and read "Area chairs".
    auto const submission = std::ranges::find_if(segments,
        [](std::string_view segment) { return segment.starts_with("Submission") || segment.starts_with("Paper"); });
    std::vector<std::string_view> const tail = submission == segments.end()
        ? std::vector<std::string_view> { segments.back() }
        : std::vector<std::string_view>(std::next(submission), segments.end());

    if (tail.size() == 1) {
        constexpr std::pair<std::string_view, std::string_view> kGroups[] = {
            { "Authors", "Authors" },
            { "Reviewers", "Reviewers" },
            { "Area_Chairs", "Area chairs" },
            { "Program_Chairs", "Program chairs" },
            { "Senior_Area_Chairs", "Senior area chairs" },
        };
        for (auto const& [name, label] : kGroups) {
            if (tail.front() == name)
                return std::string(label);
        }
    }
    // Happens when the submission segment is itself the last one: ".../Submission12" reads
    // "Submission12". It must come before the lines that index the tail.
    if (tail.empty())
        return humanize_name(segments.back());
    if (tail.size() == 2 && tail[0] == "Reviewers" && tail[1] == "Submitted")
        return "Reviewers who submitted";

    auto const last = segments.back();
    // 9 and, below, 11 are the lengths of the prefixes tested; change them together with the
    // texts.
    if (last.starts_with("Reviewer_"))
        return "Reviewer " + std::string(last.substr(9));
    if (last.starts_with("Area_Chair_"))
        return "Area Chair " + std::string(last.substr(11));
    return field_label(text::unicode_lower(last));
}

std::optional<std::pair<double, std::string>> enum_choice(Json const& element)
{
    if (!element.is_object())
        return std::nullopt;
    auto const value = element.find("value");
    auto const description = element.find("description");
    if (value == element.end() || !value->is_number() || description == element.end() || !description->is_string())
        return std::nullopt;
    return std::pair { value->get<double>(), description->get<std::string>() };
}

std::optional<std::string> value_text(Json const& value)
{
    if (value.is_string())
        return value.get<std::string>();
    // Must precede the signed test, because nlohmann's is_number_integer is true for unsigned
    // values too, and reading one above the signed maximum as int64 would turn it negative.
    // 18446744073709551615 gives "9223372036854775807".
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        return std::to_string(std::min<std::uint64_t>(number, std::numeric_limits<std::int64_t>::max()));
    }
    if (value.is_number_integer())
        return std::to_string(value.get<std::int64_t>());
    if (!value.is_number_float())
        return std::nullopt;
    auto const number = value.get<double>();
    if (!std::isfinite(number))
        return std::nullopt;
    // 5.0 reads "5", the same as the integer 5. Infinity also equals its own truncation, so the
    // finite test has to come first.
    if (std::trunc(number) == number)
        return service_whole_number_text(number);
    // The shortest digits that read back as the same double, never in
    // exponent form; 1e-320 needs some 330 of them.
    std::array<char, 512> buffer {};
    auto const [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number, std::chars_format::fixed);
    if (ec != std::errc())
        return std::nullopt;
    // to_chars writes no terminating zero, so the text is built up to the returned end: 0.5 gives
    // "0.5".
    return std::string(buffer.data(), end);
}

} // namespace quorval::openreview
