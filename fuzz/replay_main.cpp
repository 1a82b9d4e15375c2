// Runs the fuzz target named by the first argument once on each further
// given file, and on every regular file under each given folder, in name
// order: how the test run replays a target's corpus under the sanitizers and
// without libFuzzer. `--all ROOT` replays every target on its folder ROOT/<target>,
// in one process, as the test run does: a process start under the
// sanitizers costs more than most corpora. Prints the number of inputs and
// fails when a target had none, so an emptied corpus folder cannot pass
// unnoticed.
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

namespace {

// The regular files among `given`, and under those that are folders, in name order.
bool list_inputs(std::vector<std::filesystem::path> const& given, std::vector<std::filesystem::path>& inputs)
{
    for (auto const& path : given) {
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            for (auto const& entry : std::filesystem::recursive_directory_iterator(path, error)) {
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
            }
        } else if (!error) {
            inputs.push_back(path);
        }
        if (error) {
            std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), error.message().c_str());
            return false;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    return true;
}

// 0 when every input ran, 2 when the inputs could not be read or there were none.
int replay(quorval::fuzz::ReplayTarget const& target, std::vector<std::filesystem::path> const& given)
{
    std::vector<std::filesystem::path> inputs;
    if (!list_inputs(given, inputs))
        return 2;
    if (inputs.empty()) {
        std::fprintf(stderr, "%.*s: no inputs to replay\n", static_cast<int>(target.name.size()), target.name.data());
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
        target.run(data.data(), data.size());
    }
    std::printf("%.*s: replayed %zu inputs\n", static_cast<int>(target.name.size()), target.name.data(), inputs.size());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    auto const targets = quorval::fuzz::replay_targets();
    if (argc == 3 && std::string_view(argv[1]) == "--all") {
        std::filesystem::path const root(argv[2]);
        int status = 0;
        for (auto const& target : targets) {
            if (replay(target, { root / std::string(target.name) }) != 0)
                status = 2;
        }
        return status;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_replay TARGET FILE_OR_FOLDER... | fuzz_replay --all CORPUS_ROOT\n");
        return 2;
    }
    auto const target = std::find_if(targets.begin(), targets.end(),
        [name = std::string_view(argv[1])](auto const& t) { return t.name == name; });
    if (target == targets.end()) {
        std::fprintf(stderr, "no fuzz target \"%s\"\n", argv[1]);
        return 2;
    }
    return replay(*target, std::vector<std::filesystem::path>(argv + 2, argv + argc));
}
