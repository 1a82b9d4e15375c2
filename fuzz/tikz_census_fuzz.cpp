// A LaTeX file of a project being exported, which the TikZ census reads:
// hostile text must not crash it, and with nothing else on disk to include
// it never counts more pictures than the text begins.
#include "fuzz_target.h"

#include "export/source_prep.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static std::filesystem::path const folder = [] {
        auto made = std::filesystem::temp_directory_path() / ("qv-tikz-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(made);
        return made;
    }();
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const main_file = folder / "main.tex";
    {
        std::ofstream out(main_file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::uint64_t begun = 0;
    constexpr std::string_view kPicture = "\\begin{tikzpicture}";
    for (auto at = text.find(kPicture); at != std::string_view::npos; at = text.find(kPicture, at + kPicture.size()))
        ++begun;
    // The file may include itself ("\input{main}"), which is read once.
    quorval::fuzz::check(quorval::exporting::count_tikz_pictures(main_file) <= begun,
        "no more pictures than the text begins");
    return 0;
}
