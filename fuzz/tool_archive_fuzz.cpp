// The export tool unpack on hostile bytes, read as a downloaded release
// archive. The size cap is lowered so one input cannot fill the disk.
// Properties: the unpack folder holds exactly one entry, the regular file
// named like the executable, within the cap; nothing appears beside the
// folder; and the downloaded file is left as it was.
#include "fuzz_target.h"

#include "export/tool_archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kToolArchiveFuzzCap = 1u << 20;

std::string tool_archive_fuzz_read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);
    std::string pattern = (fs::temp_directory_path() / "quorval-tool-archive-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    fs::path const root(pattern);
    auto const download = root / ".pandoc-3.13.download";
    auto const unpack = root / ".pandoc-3.13.unpack";
    {
        std::ofstream out(download, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    (void)quorval::exporting::unpack_tool_archive(download, unpack, "pandoc", kToolArchiveFuzzCap);

    std::error_code error;
    for (auto const& item : fs::directory_iterator(root, error))
        quorval::fuzz::check(item.path() == download || item.path() == unpack, "nothing is written beside the unpack folder");
    std::size_t entries = 0;
    for (auto const& item : fs::directory_iterator(unpack, error)) {
        ++entries;
        quorval::fuzz::check(item.path().filename() == "pandoc", "only the executable is unpacked");
        auto const status = fs::symlink_status(item.path(), error);
        quorval::fuzz::check(fs::is_regular_file(status), "the executable is a regular file");
        quorval::fuzz::check(fs::file_size(item.path(), error) <= kToolArchiveFuzzCap, "the executable stays within the cap");
    }
    quorval::fuzz::check(!error && entries == 1, "the unpack folder holds the executable's file");
    quorval::fuzz::check(tool_archive_fuzz_read(download) == bytes, "the download is left as it was");

    fs::remove_all(root, error);
    quorval::fuzz::check(!error, "the fuzz folder can be removed again");
    return 0;
}
