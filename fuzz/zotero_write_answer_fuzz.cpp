// A Zotero write answer as hostile bytes: the reader of its "successful",
// "success" and "failed" maps, the batch positions their keys name, the
// created items read from it, the note texts of a "notes" value, and the cut
// of an answer text that a push shows.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "zotero/web_push.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quorval;
using namespace quorval::zotero;
using quorval::fuzz::check;

// The key a position reads from, without its "+" and leading zeros.
std::string fuzz_canonical_position(std::string_view key)
{
    // Gives the text std::to_string would print for the same number: "+007" loses its sign, then
    // its zeros, and becomes "7".
    if (key.starts_with('+'))
        key.remove_prefix(1);
    // The last digit is always kept, so "000" becomes "0" and not an empty text.
    while (key.size() > 1 && key.front() == '0')
        key.remove_prefix(1);
    return std::string(key);
}

// Holds one list of entries against the JSON member it was read from. Equal sizes, keys that all
// exist in the map and a strictly rising order together mean that each member has exactly one
// entry.
template <class Entries>
void fuzz_check_entries(Entries const& entries, Json const& tree, std::string_view member)
{
    auto const* map = json::find_member(tree, member);
    check(map != nullptr && map->is_object() && map->size() == entries.size(), "a map gives one entry per member");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        check(map->contains(entries[i].key), "an entry's key is a member's key");
        // Byte order is not number order: "10" comes before "2". The strict comparison also rules
        // out a repeated key.
        if (i > 0)
            check(entries[i - 1].key < entries[i].key, "entries come in ascending byte order, each key once");
        // A key that names no position is let through; only a position that was read must match
        // its key.
        if (auto const position = zotero_write_position(entries[i].key))
            check(std::to_string(*position) == fuzz_canonical_position(entries[i].key), "a position is the key's number");
    }
}

} // namespace

// Parses the bytes once as a reference tree, then checks the write answer, the note texts and the
// cut against the input, each without relying on the others.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const tree = json::parse_strict(text, json::DuplicateKeys::LastWins);
    // The user id is given with spaces around it on purpose: the library of a created item must
    // still come out as "users/42".
    auto const answer = read_zotero_write_answer(text, " 42 ");
    check(answer.has_value() == (tree && tree->is_object()), "exactly an object is a write answer");
    if (answer) {
        if (answer->successful) {
            fuzz_check_entries(*answer->successful, *tree, "successful");
            for (auto const& entry : *answer->successful) {
                if (!entry.item)
                    continue;
                // at() throws on a missing key, so this lookup relies on the check of the entries'
                // keys just made.
                auto const& value = tree->at("successful").at(entry.key);
                check(entry.item->library == "users/42", "a created item is in the user's library");
                check(value.is_object() && value["key"] == entry.item->key, "a created item keeps its key");
                check(entry.item->data_json != nullptr && *entry.item->data_json == value["data"],
                    "a created item keeps its data whole");
            }
        }
        if (answer->success) {
            fuzz_check_entries(*answer->success, *tree, "success");
            // A value that is not a string still gives an entry, one without an item key.
            for (auto const& entry : *answer->success)
                check(entry.item_key.has_value() == tree->at("success").at(entry.key).is_string(), "a new key is a string");
        }
        if (answer->failed)
            fuzz_check_entries(*answer->failed, *tree, "failed");
    }

    if (tree) {
        for (auto const& note : collect_push_note_texts(*tree)) {
            check(!note.empty() && trim_unicode_white_space(note) == note, "a note text is trimmed and never blank");
        }
    }
    (void)zotero_write_position(text);

    // The limit is taken from the input's size and lies between 0 and 63: 130 bytes give a limit
    // of 2.
    auto const limit = size % 64;
    auto const cut = truncate_with_ellipsis(text, limit);
    if (cut != text) {
        check(cut.ends_with("\u2026"), "a cut text ends with an ellipsis");
        // The ellipsis is one character but several bytes, so its encoded length is what has to be
        // taken off the end.
        auto const kept = std::string_view(cut).substr(0, cut.size() - std::string_view("\u2026").size());
        check(text.starts_with(kept) && kept.size() < text.size(), "a cut text keeps the text's start");
        std::size_t at = 0;
        std::size_t count = 0;
        // The limit counts code points, not bytes: 65 two-byte characters make 130 bytes and a
        // limit of 2, and the kept part is then 4 bytes long. next_code_point moves `at` past each
        // one.
        while (at < kept.size()) {
            (void)next_code_point(kept, at);
            ++count;
        }
        check(count == limit, "a cut text keeps exactly the limit's characters");
    }
    return 0;
}
