// What an organisation share names from outside, on hostile bytes: a share's
// relative path must either resolve to a path strictly below its base, whose
// pieces are exactly the given ones, or be refused with its own message; a
// staging folder must name one plain folder directly in the incoming folder
// of the root it is judged against; a download's temporary file stays in the
// destination's folder; and the three argument records read to a value or a
// message.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "commands/web/org_share_readers.h"
#include "universe/share_paths.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

void check_share_path(std::string_view text)
{
    using namespace quorval;
    auto const resolved = resolve_share_path("base", text);
    if (!resolved) {
        fuzz::check(resolved.error() == "unsafe path in share: " + std::string(text), "a refusal names the path");
        fuzz::check(!universe::is_share_path(text), "only an unsafe path is refused");
        return;
    }
    fuzz::check(resolved->is_relative(), "a resolved path stays relative to a relative base");
    auto const inside = resolved->lexically_relative("base");
    fuzz::check(!inside.empty() && inside.string() == text, "the pieces appended are the given ones");
    for (auto const& piece : inside)
        fuzz::check(piece != ".." && piece != "." && !piece.empty(), "no piece climbs or stands still");
    auto const temp = fs::path(partial_download_template(*resolved));
    fuzz::check(temp.parent_path() == resolved->parent_path(), "the temporary file is the destination's neighbour");
    fuzz::check(temp.filename().string().ends_with(std::string("XXXXXX") + std::string(kPartialDownloadSuffix)),
        "the temporary name ends with its random part and suffix");
}

void check_staging(std::string_view text)
{
    using namespace quorval;
    auto const root = universe::staging_root_of(text);
    bool const child = universe::is_staging_child(text, "/u");
    if (child)
        fuzz::check(root == "/u", "a staging folder of /u names /u as its root");
    if (!root.empty()) {
        fuzz::check(universe::is_staging_child(text, root), "the root found is the one it is a child of");
        auto const pieces = universe::path_pieces(text);
        fuzz::check(pieces.size() >= 3 && pieces.back() != "..", "the staging folder is a plain name");
    }
    if (is_share_id(text)) {
        auto const staging = std::string("/u/.orvantis/incoming/") + std::string(text);
        fuzz::check(universe::is_staging_child(staging, "/u"), "a valid share id names one staging folder");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    check_share_path(text);
    check_staging(text);
    auto const value = json::parse(text);
    if (!value)
        return 0;
    (void)read_org_share_download_args(*value);
    (void)read_org_share_upload_args(*value);
    if (auto const install = read_org_share_install_args(*value))
        check_staging(install->stagingDir);
    return 0;
}
