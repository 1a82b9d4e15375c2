// The repo-node marker ".universe-repo.json" and the node's .gitignore come
// from a synced folder: any device, or anyone with write access to the
// remote, may have put any bytes there. Properties: a marker that reads has
// a trimmed, non-empty url and a dir that is one plain path component, and
// written back as JSON it reads the same; its url shown without credentials
// is never longer. The node .gitignore upkeep keeps the old lines, and its
// result needs no further upkeep.
#include "fuzz_target.h"

#include "base/json.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "git/remote_url.h"
#include "git/repo_node.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace quorval;

void check_marker(std::string_view text)
{
    auto const marker = git::parse_repo_node_marker(text);
    if (!marker)
        return;
    fuzz::check(!marker->url.empty() && trim_unicode_white_space(marker->url) == marker->url, "the url is trimmed");
    fuzz::check(git::is_plain_relative_path(marker->dir) && marker->dir.find('/') == std::string::npos,
        "the dir is one plain name");
    Json object = Json::object();
    object["url"] = marker->url;
    object["dir"] = marker->dir;
    fuzz::check(git::parse_repo_node_marker(json::to_pretty(object)) == marker, "the marker reads back the same");
    fuzz::check(git::redact_url_credentials(marker->url).size() <= marker->url.size(), "redaction only removes");
}

void check_node_gitignore(std::string_view text)
{
    auto const updated = git::repo_node_gitignore_update(text);
    if (!updated)
        return;
    fuzz::check(!git::repo_node_gitignore_update(*updated).has_value(), "the upkeep is done in one step");
    auto kept = text;
    while (!kept.empty() && kept.back() == '\n')
        kept.remove_suffix(1);
    fuzz::check(std::string_view(*updated).starts_with(kept), "the old lines stay");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    check_marker(text);
    check_node_gitignore(text);
    return 0;
}
