// The Obsidian export's argument reader on hostile command arguments, with
// the name steps the arguments reach. Properties: reading fails with a
// message or gives arguments that read back the same from their object and
// array forms; a note name made from any paper's id or citation key is valid
// UTF-8, within kMaxNoteNameBytes, free of the characters Windows refuses and
// never "." or ".."; a subfolder either is refused or resolves to a folder
// below the vault made of plain names only.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "base/utf8.h"
#include "obsidian_export/export_names.h"
#include "obsidian_export/export_records.h"
#include "records/metadata_yaml.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

using namespace quorval;

static void check_name(std::string const& name)
{
    fuzz::check(is_valid_utf8(name), "a note name is UTF-8");
    fuzz::check(name.size() <= obsidian::kMaxNoteNameBytes, "a note name keeps within its byte cap");
    fuzz::check(name.find_first_of("\"#*/:<>?[\\]^|") == std::string::npos, "a note name has no reserved character");
    fuzz::check(name != "." && name != "..", "a note name is never a dot folder");
    fuzz::check(name.empty() || (name.front() != ' ' && name.front() != '.' && name.back() != ' '),
        "a note name has no leading dot or space and no trailing space");
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto parsed = json::parse(text);
    if (!parsed)
        return 0;
    auto const args = obsidian::decode_obsidian_export_args(*parsed);
    if (!args) {
        fuzz::check(!args.error().empty(), "a refused argument says why");
        return 0;
    }
    Json papers = Json::array();
    Json papers_as_arrays = Json::array();
    for (auto const& paper : args->papers) {
        papers.push_back({ { "id", paper.id }, { "citekey", paper.citekey } });
        papers_as_arrays.push_back(Json::array({ paper.id, paper.citekey }));
    }
    Json const object = { { "rootPath", args->root_path }, { "vaultPath", args->vault_path },
        { "subfolder", args->subfolder }, { "papers", papers } };
    Json const array = Json::array({ args->root_path, args->vault_path, args->subfolder, papers_as_arrays });
    fuzz::check(obsidian::decode_obsidian_export_args(object) == *args, "the object form reads back the same");
    fuzz::check(obsidian::decode_obsidian_export_args(array) == *args, "the array form reads back the same");

    for (auto const& paper : args->papers) {
        records::PaperMetadata metadata;
        metadata.title = paper.id;
        metadata.authors = { paper.citekey };
        check_name(obsidian::sanitize_note_name(paper.citekey));
        auto const stem = obsidian::obsidian_note_stem(metadata, paper.citekey);
        check_name(stem);
        fuzz::check(!stem.empty(), "a stem is never empty");
    }

    // The vault itself need not exist for the subfolder rules: "/" always does.
    std::filesystem::path const vault = "/";
    if (auto const folder = obsidian::resolve_vault_folder(vault, args->subfolder)) {
        auto const below = folder->lexically_relative(vault);
        for (auto const& part : below) {
            if (part == ".")
                continue;
            fuzz::check(obsidian::is_plain_folder_name(part.native()), "a subfolder is made of plain names");
        }
    }
    return 0;
}
