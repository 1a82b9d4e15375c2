// The generated universe the git benches work on: paper folders of a
// metadata.yaml and a notes file each, numbered so that later batches add
// new folders beside the first.
#pragma once

#include "bench_timing.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorval::bench {

inline void write_file(std::filesystem::path const& path, std::string const& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

/// Paper folders `from` to `from + count - 1` under <root>/papers.
inline void add_papers(std::filesystem::path const& root, int from, int count)
{
    for (int i = from; i < from + count; ++i) {
        auto const folder = root / "papers" / ("author" + std::to_string(i) + "-2020-a-study");
        write_file(folder / "metadata.yaml",
            "title: A study of things number " + std::to_string(i) + "\nyear: 2020\nauthors:\n  - family: Author"
                + std::to_string(i) + "\n    given: Ann\ndoi: 10.1000/bench." + std::to_string(i) + "\n");
        write_file(folder / "notes.md", "# Notes\n\nSome notes on paper " + std::to_string(i) + ".\n");
    }
}

} // namespace quorval::bench
