// The auto-tag stage's reader of a paper's tags.yaml on hostile bytes, through
// a file in a fresh folder of its own. Properties: the tags it gives are
// trimmed and never blank, and what the stage would write for them reads
// back as the same tags.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "pipeline/finish_stages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace fs = std::filesystem;
using namespace quorval;

namespace {

void write_tags_file(fs::path const& folder, std::string_view bytes)
{
    std::ofstream out(folder / pipeline::kTagsFileName, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string pattern = (fs::temp_directory_path() / "quorval-fuzz-tags-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    fs::path const folder(pattern);

    write_tags_file(folder, std::string_view(reinterpret_cast<char const*>(data), size));
    if (auto const tags = pipeline::read_tags_file_blocking(folder)) {
        for (auto const& tag : *tags)
            fuzz::check(!tag.empty() && trim_unicode_white_space(tag).size() == tag.size(), "tags are trimmed, never blank");
        write_tags_file(folder, pipeline::render_tags_yaml(*tags));
        auto const again = pipeline::read_tags_file_blocking(folder);
        fuzz::check(again.has_value() && *again == *tags, "the written tags read back as the same tags");
    }

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
