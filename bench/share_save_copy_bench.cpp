// share_save_copy's copy of a 1 GiB file (through a temporary beside the
// destination and a rename) against cp of the same file, in the same run,
// from a warm page cache: a warm-up copy each, then five pairs in
// alternating order. Aim: at most 1.1 times cp.
#include "bench_timing.h"
#include "pairs.h"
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
    quorval::bench::print_load_average("share_save_copy_bench");
    auto const ours = [&] {
        fs::remove(folder / "ours.bin");
        quorval::bench::Stopwatch const watch;
        auto const copied = quorval::save_copy(source.string(), (folder / "ours.bin").string());
        double const took = watch.ms();
        if (!copied) {
            std::fprintf(stderr, "save_copy failed: %s\n", copied.error().c_str());
            std::exit(1);
        }
        return took;
    };
    auto const cp = [&] {
        fs::remove(folder / "cp.bin");
        std::string const command = "cp '" + source.string() + "' '" + (folder / "cp.bin").string() + "'";
        quorval::bench::Stopwatch const watch;
        if (std::system(command.c_str()) != 0)
            std::exit(1);
        return watch.ms();
    };
    auto const times = quorval::bench::run_timed_pairs(1, 5, ours, cp);
    quorval::bench::print_pairs("share_save_copy of 1 GiB / cp", "share_save_copy", "cp", times, 1.1);
    fs::remove_all(folder);
    return 0;
}
