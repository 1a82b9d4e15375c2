// Runs the fuzz target named by the first argument once on each further
// given file, and on every regular file under each given folder, in name
// order: how the test run replays a target's corpus under the sanitizers and
// without libFuzzer. Prints the number of inputs and fails when there were
// none, so an emptied corpus folder cannot pass unnoticed.
#include "replay_targets.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

static bool read_whole(std::filesystem::path const& file, std::string& out)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_replay TARGET FILE_OR_FOLDER...\n");
        return 2;
    }
    auto const targets = quorval::fuzz::replay_targets();
    auto const target = std::find_if(targets.begin(), targets.end(),
        [name = std::string_view(argv[1])](auto const& t) { return t.name == name; });
    if (target == targets.end()) {
        std::fprintf(stderr, "no fuzz target \"%s\"\n", argv[1]);
        return 2;
    }
    std::vector<std::filesystem::path> inputs;
    for (int i = 2; i < argc; ++i) {
        std::filesystem::path const given(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(given, error)) {
            for (auto const& entry : std::filesystem::recursive_directory_iterator(given, error)) {
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
            }
        } else {
            inputs.push_back(given);
        }
        if (error) {
            std::fprintf(stderr, "cannot list %s: %s\n", argv[i], error.message().c_str());
            return 2;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 2;
    }
    std::string bytes;
    for (auto const& input : inputs) {
        if (!read_whole(input, bytes)) {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 2;
        }
        // Printed before the run, so a crash report follows the name of its input.
        std::fprintf(stderr, "replaying %s\n", input.c_str());
        // A copy of exactly the input's size, so reading one byte past its end
        // is a fault the address sanitizer sees, as under libFuzzer.
        std::vector<std::uint8_t> const data(bytes.begin(), bytes.end());
        target->run(data.data(), data.size());
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
