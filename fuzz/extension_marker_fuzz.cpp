// The files the program reads back from the managed browser-extension folder,
// which the user or another program may have changed: the marker file and
// the manifest's version. Properties: a marker that reads gives its file
// list, which reads back the same from the program's own object form and from
// the array form; a manifest version reads back from a manifest holding only it.
#include "fuzz_target.h"

#include "base/json.h"
#include "base/json_write.h"
#include "commands/integration/browser_extension.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace quorval;

void check_marker(std::string_view text)
{
    auto const files = marker_files_of(text);
    if (!files)
        return;
    Json object = Json::object();
    object["managedBy"] = "quorval";
    object["version"] = "0.0.0";
    object["files"] = *files;
    fuzz::check(marker_files_of(json::to_pretty(object)) == files, "the object form reads back the same files");
    Json const array = Json::array({ "quorval", "0.0.0", *files });
    fuzz::check(marker_files_of(json::to_compact(array)) == files, "the array form reads back the same files");
}

void check_manifest(std::string_view text)
{
    auto const version = manifest_version_of(text);
    if (!version)
        return;
    Json manifest = Json::object();
    manifest["version"] = *version;
    fuzz::check(manifest_version_of(json::to_pretty(manifest)) == version, "the version reads back the same");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    check_marker(text);
    check_manifest(text);
    return 0;
}
