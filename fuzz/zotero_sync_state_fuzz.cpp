// A universe's zotero-sync.json on hostile bytes, read as
// read_zotero_sync_state reads it. Properties: a state that reads survives
// the write unchanged, writing it again gives the same text, and its
// collections and status write as JSON without fault.
#include "fuzz_target.h"

#include "base/json_write.h"
#include "zotero/sync_state.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorval;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const state = zotero::parse_zotero_sync_state(text);
    if (!state)
        return 0;
    auto const written = zotero::zotero_sync_state_json_text(*state);
    fuzz::check(written.has_value(), "a state that reads can be written");
    fuzz::check(!written->ends_with('\n'), "no line break after the closing brace");
    auto const back = zotero::parse_zotero_sync_state(*written);
    fuzz::check(back.has_value(), "the written state reads");
    fuzz::check(*back == *state, "the written state reads back unchanged");
    auto const again = zotero::zotero_sync_state_json_text(*back);
    fuzz::check(again.has_value() && *again == *written, "writing is stable");
    for (auto const& collection : state->collections) {
        auto const compact = json::to_compact(zotero::zotero_sync_collection_to_json(collection));
        fuzz::check(compact.starts_with("{\"key\":"), "a collection writes its key first");
    }
    zotero::ZoteroSyncStatus status;
    status.collection_folders = state->collection_folders;
    status.last_error = state->last_error;
    fuzz::check(!json::to_compact(zotero::zotero_sync_status_to_json(status)).empty(), "the status writes");
    return 0;
}
