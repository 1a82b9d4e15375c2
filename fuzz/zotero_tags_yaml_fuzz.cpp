// The Zotero merge of item tags into a paper's tags.yaml on hostile bytes,
// through a file in a fresh folder of its own. The input is the file's bytes,
// then after the first NUL the item's tags, separated by NUL. Properties: the
// tags read are trimmed and never blank; a file the reader refuses is left
// byte for byte as it was; otherwise the file afterwards reads as the sorted
// union of its tags and the given ones, the call reports a write exactly when
// that list differs from the stored one, and the same merge again writes
// nothing.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "pipeline/finish_stages.h"
#include "zotero/tag_files.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace fs = std::filesystem;
using namespace quorval;

namespace {

void zotero_tags_write_file(fs::path const& file, std::string_view bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        std::abort();
}

std::string zotero_tags_read_file(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const split = input.find('\0');
    std::string_view const file_bytes = input.substr(0, split);
    std::vector<std::string> given;
    if (split != std::string_view::npos) {
        std::string_view rest = input.substr(split + 1);
        while (true) {
            auto const end = rest.find('\0');
            given.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }

    std::string pattern = (fs::temp_directory_path() / "quorval-fuzz-zotero-tags-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    fs::path const folder(pattern);
    auto const file = folder / "tags.yaml";
    zotero_tags_write_file(file, file_bytes);

    auto const before = zotero::read_tags_yaml(folder);
    for (auto const& tag : before)
        fuzz::check(!tag.empty() && trim_unicode_white_space(tag).size() == tag.size(), "tags are trimmed, never blank");

    bool const readable = pipeline::read_tags_file_blocking(folder).has_value();
    auto const written = zotero::write_zotero_tags(folder, given);
    if (!readable) {
        fuzz::check(!given.empty() ? !written.has_value() : written.has_value() && !*written,
            "a file the reader refuses is never merged into");
        fuzz::check(zotero_tags_read_file(file) == file_bytes, "a file the reader refuses keeps its bytes");
    } else {
        fuzz::check(written.has_value(), "a readable file takes the merge");
        std::vector<std::string> want = before;
        for (auto const& tag : given) {
            auto const text = utf8_lossy(tag);
            if (auto const trimmed = trim_unicode_white_space(text); !trimmed.empty())
                want.emplace_back(trimmed);
        }
        std::ranges::sort(want);
        want.erase(std::ranges::unique(want).begin(), want.end());
        auto const after = zotero::read_tags_yaml(folder);
        if (given.empty()) {
            fuzz::check(!*written && after == before, "no tags, no change");
        } else {
            fuzz::check(after == want, "the file holds the sorted union");
            fuzz::check(*written == (want != before), "a write is reported exactly when the list changed");
            auto const again = zotero::write_zotero_tags(folder, given);
            fuzz::check(again.has_value() && !*again, "the same merge again writes nothing");
        }
        if (!*written)
            fuzz::check(zotero_tags_read_file(file) == file_bytes, "an unchanged list leaves the file alone");
    }

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
