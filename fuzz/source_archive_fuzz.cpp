// The source archive unpackers on hostile bytes, both of them, each into a
// fresh folder of its own that is removed afterwards. The caps are lowered so
// that one input cannot fill the disk. Properties: nothing appears beside the
// target folder, the target holds only regular files and folders (no link,
// FIFO or device), the files together stay within the cap, and an OpenReview
// unpack that answers false wrote no file.
#include "fuzz_target.h"

#include "latex/source_archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace {

using namespace quorval;
namespace fs = std::filesystem;

constexpr latex::SourceArchiveLimits kSourceArchiveFuzzLimits {
    .total_bytes = 8u << 20,
    .entries = 2000,
    .single_file_bytes = 8u << 20,
};

// Checks the properties of one unpack and returns how many regular files it wrote.
std::size_t source_archive_fuzz_check(fs::path const& root, fs::path const& target)
{
    std::error_code error;
    for (auto const& item : fs::directory_iterator(root, error))
        fuzz::check(item.path() == target, "nothing is written beside the target folder");
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    fs::recursive_directory_iterator walk(target, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        auto const status = fs::symlink_status(walk->path(), error);
        fuzz::check(!error, "every unpacked name can be looked at");
        fuzz::check(fs::is_regular_file(status) || fs::is_directory(status), "only regular files and folders are unpacked");
        if (fs::is_regular_file(status)) {
            ++files;
            bytes += fs::file_size(walk->path(), error);
        }
    }
    fuzz::check(bytes <= kSourceArchiveFuzzLimits.total_bytes, "the unpacked files stay within the cap");
    return files;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);
    std::string pattern = (fs::temp_directory_path() / "quorval-source-archive-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    fs::path const root(pattern);
    auto const target = root / "source";

    fs::create_directory(target);
    (void)latex::unpack_arxiv_source(bytes, target, kSourceArchiveFuzzLimits);
    source_archive_fuzz_check(root, target);

    fs::remove_all(target);
    fs::create_directory(target);
    auto const unpacked = latex::unpack_openreview_source(bytes, target, kSourceArchiveFuzzLimits);
    auto const files = source_archive_fuzz_check(root, target);
    if (unpacked.has_value() && !*unpacked)
        fuzz::check(files == 0, "an OpenReview unpack that answers false writes no file");

    std::error_code error;
    fs::remove_all(root, error);
    fuzz::check(!error, "the fuzz folder can be removed again");
    return 0;
}
