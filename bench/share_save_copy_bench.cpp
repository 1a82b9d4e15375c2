// share_save_copy's copy of a 1 GiB file (through a temporary beside the
// destination and a rename) against cp of the same file, in the same run,
// each timed as the median of five copies from a warm page cache.
// Aim: at most 1.1 times cp.
#include "bench_timing.h"
#include "commands/web/share_commands.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main()
{
    namespace fs = std::filesystem;
    auto const folder = fs::temp_directory_path() / "quorval-save-copy-bench";
    fs::create_directories(folder);
    auto const source = folder / "source.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131 + 7);
        for (int i = 0; i < 1024; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::vector<double> ours;
    std::vector<double> cp;
    for (int round = 0; round < 5; ++round) {
        fs::remove(folder / "ours.bin");
        quorval::bench::Stopwatch watch;
        auto const copied = quorval::save_copy(source.string(), (folder / "ours.bin").string());
        ours.push_back(watch.ms());
        if (!copied) {
            std::fprintf(stderr, "save_copy failed: %s\n", copied.error().c_str());
            return 1;
        }
        fs::remove(folder / "cp.bin");
        std::string const command = "cp '" + source.string() + "' '" + (folder / "cp.bin").string() + "'";
        watch.restart();
        if (std::system(command.c_str()) != 0)
            return 1;
        cp.push_back(watch.ms());
    }
    double const a = quorval::bench::median(ours);
    double const b = quorval::bench::median(cp);
    std::printf("share_save_copy of 1 GiB: %.1f ms; cp: %.1f ms; ratio %.2f (aim at most 1.1)\n", a, b, a / b);
    fs::remove_all(folder);
    return 0;
}
