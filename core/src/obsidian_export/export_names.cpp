/*
 * Builds the names and match keys an export uses for notes and folders in a vault. A paper's
 * metadata goes through obsidian_note_stem, which cleans title and surname with
 * sanitize_note_name, and the stem then goes to unique_note_name, which numbers it until neither
 * the index nor the folder has it. The index holds lower-cased names, and its lookups fold case
 * the same way. A chosen name is not recorded until register_vault_note is called.
 */
#include "obsidian_export/export_names.h"

#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "obsidian_export/note_render.h"
#include "records/metadata_yaml.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace quorval::obsidian {

namespace fs = std::filesystem;

static constexpr std::size_t kMaxNoteNameCharacters = 100;

static bool vault_export_is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The text split at White_Space runs and joined with single spaces.
static std::string vault_export_normalize_space(std::string_view text)
{
    std::string out;
    // A space is written only once another character follows it, and only after some output, so
    // neither end keeps one: "  a \t b " becomes "a b".
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t const start = i;
        char32_t const c = next_code_point(text, i);
        if (is_unicode_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out += ' ';
        pending_space = false;
        // U+FFFD whose source bytes are not its own encoding stands for malformed input. Writing
        // the character rather than those bytes keeps the output valid UTF-8.
        if (c == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD")
            append_utf8(out, c);
        else
            out.append(text.substr(start, i - start));
    }
    return out;
}

std::string quoted_name(std::string_view text)
{
    std::string out = "\"";
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

bool is_plain_folder_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    if (name.find_first_of("/\\") != std::string_view::npos)
        return false;
    // A letter and colon at the start, as in "C:" or "c:notes", would be read as a drive on
    // Windows, so it is refused on every platform.
    bool const drive = name.size() >= 2 && name[1] == ':'
        && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
    return !drive;
}

Result<fs::path> resolve_vault_folder(fs::path const& vault, std::string_view subfolder)
{
    if (!vault.is_absolute())
        return std::unexpected(std::string("the Obsidian vault path must be absolute"));
    std::error_code error;
    if (!fs::is_directory(vault, error))
        return std::unexpected("Obsidian vault folder not found: " + vault.string());
    // Only the pieces count: a leading separator is an empty piece like any
    // other, so every subfolder names a place below the vault.
    fs::path folder = vault;
    std::size_t start = 0;
    // The bound is inclusive, and start moves past the separator before any continue, so the loop
    // ends after the last piece. "a//b/" gives "a", "", "b" and "", hence vault/a/b.
    while (start <= subfolder.size()) {
        auto const end = std::min(subfolder.find_first_of("/\\", start), subfolder.size());
        auto const piece = trim_unicode_white_space(subfolder.substr(start, end - start));
        start = end + 1;
        if (piece.empty())
            continue;
        // Pieces are trimmed before this test, so " .. " is refused like "..", and no piece can
        // climb out of the vault.
        if (!is_plain_folder_name(piece))
            return std::unexpected("invalid folder name in vault subfolder: " + quoted_name(piece));
        folder /= std::string(piece);
    }
    return folder;
}

std::string sanitize_note_name(std::string_view text)
{
    std::string replaced;
    replaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t const start = i;
        char32_t const c = next_code_point(text, i);
        constexpr std::u32string_view kReserved = U"\"#*/:<>?[\\]^|";
        if (vault_export_is_control(c) || kReserved.find(c) != std::u32string_view::npos)
            replaced += ' ';
        else if (c == 0xFFFD)
            append_utf8(replaced, c);
        else
            replaced.append(text.substr(start, i - start));
    }
    std::string name = vault_export_normalize_space(replaced);
    // Leading dots go as well as spaces, since a name starting with a dot would be hidden on
    // Unix-like systems.
    auto const first = name.find_first_not_of(". ");
    name.erase(0, first == std::string::npos ? name.size() : first);

    // Keep at most 100 characters and kMaxNoteNameBytes bytes; a cut text
    // ends at its last space when that leaves a good part of it.
    std::size_t characters = 0;
    std::size_t end = 0;
    std::size_t last_space = std::string::npos;
    std::size_t characters_before_space = 0;
    bool cut = false;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t next = i;
        (void)next_code_point(name, next);
        // Checked before the character is accepted, so end stays on a code point boundary and the
        // cut never splits a UTF-8 sequence.
        if (characters == kMaxNoteNameCharacters || next > kMaxNoteNameBytes) {
            cut = true;
            break;
        }
        if (name[i] == ' ') {
            last_space = i;
            characters_before_space = characters;
        }
        ++characters;
        i = next;
        end = i;
    }
    if (cut) {
        name.resize(end);
        // At least 50 characters must remain before the space. With the last space after 95
        // characters the name ends there; with the only one after 20, the word is cut at the limit
        // instead.
        if (last_space != std::string::npos && characters_before_space > 49)
            name.resize(last_space);
    }
    // Runs after the cut, which can leave a dangling separator such as "Title -".
    while (!name.empty() && (name.back() == ' ' || name.back() == '.' || name.back() == ',' || name.back() == '-'
               || name.back() == ';'))
        name.pop_back();

    constexpr std::array<std::string_view, 22> kDevices = { "con", "prn", "aux", "nul", "com1", "com2", "com3",
        "com4", "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7",
        "lpt8", "lpt9" };
    // Windows reserves these names in any case. The comparison follows the trimming, so "CON." is
    // caught and becomes "CON_", while "Con 2" is left alone.
    auto const lower = text::ascii_lower(name);
    if (std::find(kDevices.begin(), kDevices.end(), lower) != kDevices.end())
        name += '_';
    return name;
}

// Trailing dots and ASCII case are ignored, so "Jr." and "III" both count.
bool is_name_suffix(std::string_view word)
{
    while (!word.empty() && word.back() == '.')
        word.remove_suffix(1);
    auto const lower = text::ascii_lower(word);
    return lower == "jr" || lower == "sr" || lower == "ii" || lower == "iii" || lower == "iv";
}

// The words are views into the text passed in, which must outlive them.
static std::vector<std::string_view> vault_export_split_words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto const end = std::min(text.find(' ', start), text.size());
        if (end > start)
            words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// "Smith, Jane" gives "Smith". In "John Smith, Jr." the part after the comma is only a suffix, so
// the part before it is searched by words and also gives "Smith".
static std::string vault_export_surname(std::string_view author)
{
    auto const name = vault_export_normalize_space(author);
    std::string_view view = name;
    auto const comma = view.find(',');
    if (comma != std::string_view::npos) {
        auto const after = trim_unicode_white_space(view.substr(comma + 1));
        auto const before = trim_unicode_white_space(view.substr(0, comma));
        if (!is_name_suffix(after))
            return std::string(before);
        view = before;
    }
    auto const words = vault_export_split_words(view);
    if (words.empty())
        return {};
    // Searches from the end past suffixes: "Jane Doe III" gives "Doe". The first word is never
    // tested, because it is the answer when everything after it is a suffix.
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        if (it + 1 == words.rend())
            break;
        if (!is_name_suffix(*it))
            return std::string(*it);
    }
    return std::string(words.front());
}

// Never empty: without a usable title it takes the cleaned fallback, then "paper". Title "Deep
// Nets", author "Jane Smith" and year 2020 give "Smith 2020 - Deep Nets"; a missing author or year
// is simply left out.
std::string obsidian_note_stem(records::PaperMetadata const& metadata, std::string_view fallback)
{
    auto const title = sanitize_note_name(metadata.title);
    if (title.empty()) {
        auto stem = sanitize_note_name(fallback);
        return stem.empty() ? std::string("paper") : stem;
    }
    std::vector<std::string> parts;
    if (!metadata.authors.empty()) {
        auto surname = sanitize_note_name(vault_export_surname(metadata.authors.front()));
        if (!surname.empty())
            parts.push_back(std::move(surname));
    }
    if (metadata.published) {
        if (auto const year = year_from_date(*metadata.published))
            parts.push_back(std::to_string(*year));
    }
    if (parts.empty())
        return title;
    std::string joined;
    for (auto const& part : parts)
        joined += (joined.empty() ? "" : " ") + part;
    // Cleaned a second time because the parts can each fit the length limit and still exceed it
    // once joined.
    return sanitize_note_name(joined + " - " + title);
}

// The prefixes keep the two kinds of identifier apart, and lower-casing lets differently cased
// spellings match. Blank identifiers add no key.
std::vector<std::string> paper_match_keys(std::optional<std::string> const& doi,
    std::optional<std::string> const& arxiv_id)
{
    std::vector<std::string> keys;
    if (doi) {
        auto const trimmed = trim_unicode_white_space(*doi);
        if (!trimmed.empty())
            keys.push_back("doi:" + text::unicode_lower(trimmed));
    }
    if (arxiv_id) {
        auto id = std::string(trim_unicode_white_space(*arxiv_id));
        if (!id.empty()) {
            // Drops a version suffix so all versions of a paper share a key: "2101.00001v2"
            // becomes "arxiv:2101.00001". The "v" must have text before it and only digits after
            // it, so "solv-int/9901001" stays whole.
            auto const v = id.rfind('v');
            if (v != std::string::npos && v > 0 && v + 1 < id.size()
                && std::all_of(id.begin() + static_cast<std::ptrdiff_t>(v) + 1, id.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
                id.resize(v);
            keys.push_back("arxiv:" + text::unicode_lower(id));
        }
    }
    return keys;
}

bool vault_name_known(VaultNameIndex const& index, std::string_view name)
{
    return index.known.contains(text::unicode_lower(name));
}

bool vault_name_claimed(VaultNameIndex const& index, std::string_view name)
{
    return index.claimed.contains(text::unicode_lower(name));
}

// Registering an id again replaces its name in notes_by_id, but the earlier name stays known and
// claimed.
void register_vault_note(VaultNameIndex& index, std::string const& id, std::string const& name)
{
    index.notes_by_id[id] = name;
    auto lower = text::unicode_lower(name);
    index.known.insert(lower);
    index.claimed.insert(std::move(lower));
}

std::string unique_note_name(std::string_view stem, VaultNameIndex const& index, fs::path const& folder)
{
    auto const taken = [&](std::string const& name) {
        if (vault_name_known(index, name))
            return true;
        // symlink_status looks at the entry itself, so a link whose target is gone still holds its
        // name.
        std::error_code error;
        (void)fs::symlink_status(folder / name, error);
        return !error;
    };
    std::string name = std::string(stem) + ".md";
    // Counting starts at 2: after "Smith.md" come "Smith-2.md" and "Smith-3.md". Nothing is
    // reserved here, so a second call before the name is registered or the file exists returns the
    // same name.
    for (std::uint64_t n = 2; taken(name); ++n)
        name = fmt::format("{}-{}.md", stem, n);
    return name;
}

} // namespace quorval::obsidian
