// The model hub's address and the model file-name rule on hostile names: a
// hub address that is accepted stays inside the repository's resolve path,
// every byte outside the unreserved set percent-encoded, and decodes back to
// exactly what was given; an accepted file name is one path component.
//
// Input: the repository, a newline, the revision, a newline, the remote path
// (also tried as the destination file name).
#include "fuzz_target.h"

#include "base/url.h"
#include "voice/model_download.h"
#include "voice/model_files.h"

#include <cctype>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kModelPathFuzzBase = "https://hub.test";
constexpr std::string_view kModelPathFuzzQuery = "?download=true";

bool model_path_fuzz_encoded_byte(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%'
        || c == '/';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto next_line = [&input] {
        auto const end = input.find('\n');
        auto const line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        return std::string(line);
    };
    quorval::voice::DownloadArgs args;
    args.id = "fuzz";
    args.repo = next_line();
    args.revision = next_line();
    args.file = std::string(input);
    args.remote_path = args.file;

    if (quorval::voice::validate_model_filename(args.file)) {
        quorval::fuzz::check(!args.file.empty(), "an accepted name is not empty");
        quorval::fuzz::check(args.file.find_first_of("/\\") == std::string::npos, "an accepted name has no separator");
        quorval::fuzz::check(args.file.find("..") == std::string::npos, "an accepted name has no \"..\"");
    }
    auto const extension = quorval::voice::model_file_extension(args.file);
    quorval::fuzz::check(extension.find('.') == std::string_view::npos, "an extension holds no dot");
    quorval::fuzz::check(std::string_view(args.file).ends_with(extension), "an extension ends the name");

    auto const url = quorval::voice::hub_model_url(kModelPathFuzzBase, args);
    if (!url) {
        quorval::fuzz::check(url.error() == "Invalid model repository." || url.error() == "Invalid model revision."
                || url.error() == "Invalid model path.",
            "a refusal names the piece");
        return 0;
    }
    quorval::fuzz::check(url->starts_with(std::string(kModelPathFuzzBase) + "/"), "the address starts at the hub");
    quorval::fuzz::check(url->ends_with(kModelPathFuzzQuery), "the address ends with the download query");
    auto const path = std::string_view(*url).substr(kModelPathFuzzBase.size() + 1,
        url->size() - kModelPathFuzzBase.size() - 1 - kModelPathFuzzQuery.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        quorval::fuzz::check(model_path_fuzz_encoded_byte(path[i]), "only unreserved bytes, escapes and separators");
        if (path[i] == '%')
            quorval::fuzz::check(i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1]))
                    && std::isxdigit(static_cast<unsigned char>(path[i + 2])),
                "an escape has two hexadecimal digits");
    }
    quorval::fuzz::check(path.find("..") == std::string_view::npos, "no \"..\" in the address");
    quorval::fuzz::check(path.find("//") == std::string_view::npos, "no empty segment");
    quorval::fuzz::check(quorval::percent_decode(path) == args.repo + "/resolve/" + *args.revision + "/" + args.file,
        "the address decodes to what was given");
    return 0;
}
