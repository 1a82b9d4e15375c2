/*
 * Maps the JSON arguments and results of the share commands to plain records, and turns text taken
 * from a share into paths and file names. Each record has one field table, and the thin read and
 * encode functions add nothing to it, so key names, field order and the array form are settled in
 * the tables alone. The path and name functions work on text only and share no state.
 */
#include "commands/web/org_share_readers.h"

#include "base/json_record.h"
#include "base/text.h"
#include "universe/share_paths.h"

namespace quorval {

namespace json {

template <>
struct Record<OrgShareDownloadArgs> {
    // The field order is part of the interface: an array argument is matched by position, so
    // moving a field here changes what such an array means.
    static constexpr auto description = describe<OrgShareDownloadArgs>("OrgShareDownloadArgs", ArrayForm::Allowed,
        field("url", &OrgShareDownloadArgs::url), field("token", &OrgShareDownloadArgs::token),
        field("destRoot", &OrgShareDownloadArgs::destRoot), field("path", &OrgShareDownloadArgs::path),
        field("sha256", &OrgShareDownloadArgs::sha256));
};

template <>
struct Record<OrgShareUploadArgs> {
    static constexpr auto description = describe<OrgShareUploadArgs>("OrgShareUploadArgs", ArrayForm::Allowed,
        field("url", &OrgShareUploadArgs::url), field("token", &OrgShareUploadArgs::token),
        field("filePath", &OrgShareUploadArgs::filePath));
};

template <>
struct Record<OrgShareInstallPaperArgs> {
    static constexpr auto description = describe<OrgShareInstallPaperArgs>("OrgShareInstallPaperArgs",
        ArrayForm::Allowed, field("root", &OrgShareInstallPaperArgs::root),
        field("stagingDir", &OrgShareInstallPaperArgs::stagingDir));
};

template <>
struct Record<SharedFileHash> {
    // Results are only encoded here, so no array form is accepted; the quoted names are the keys
    // the reply carries.
    static constexpr auto description = describe<SharedFileHash>("SharedFileHash", ArrayForm::Refused,
        field("path", &SharedFileHash::path), field("sha256", &SharedFileHash::sha256),
        field("size", &SharedFileHash::size));
};

template <>
struct Record<InstalledSharedPaper> {
    static constexpr auto description = describe<InstalledSharedPaper>("InstalledSharedPaper", ArrayForm::Refused,
        field("paperId", &InstalledSharedPaper::paperId), field("folderPath", &InstalledSharedPaper::folderPath));
};

} // namespace json

Result<OrgShareDownloadArgs> read_org_share_download_args(Json const& value)
{
    return json::decode<OrgShareDownloadArgs>(value);
}
Result<OrgShareUploadArgs> read_org_share_upload_args(Json const& value)
{
    return json::decode<OrgShareUploadArgs>(value);
}
Result<OrgShareInstallPaperArgs> read_org_share_install_args(Json const& value)
{
    return json::decode<OrgShareInstallPaperArgs>(value);
}
Json shared_file_hash_json(SharedFileHash const& row) { return json::encode(row); }
Json installed_shared_paper_json(InstalledSharedPaper const& paper) { return json::encode(paper); }

Result<std::filesystem::path> resolve_share_path(std::filesystem::path const& base, std::string_view relative)
{
    // The whole text is judged before a piece is appended, because the loop checks nothing itself
    // and appending an absolute path would replace the base.
    if (!universe::is_share_path(relative))
        return std::unexpected("unsafe path in share: " + std::string(relative));
    auto resolved = base;
    std::size_t start = 0;
    for (;;) {
        auto const slash = relative.find('/', start);
        // For "a/b.pdf" the first pass appends "a" and moves start to 2; the second finds no
        // slash, takes the rest, "b.pdf", and returns.
        resolved /= std::string(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            return resolved;
        start = slash + 1;
    }
}

bool is_share_id(std::string_view id)
{
    // The loop would accept an empty id, and a staging path built from it would name the incoming
    // folder itself.
    if (id.empty())
        return false;
    for (char const c : id) {
        bool const hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-')
            return false;
    }
    return true;
}

std::string partial_download_template(std::filesystem::path const& destination)
{
    // With the 7 bytes of ".XXXXXX" and the 17 of the suffix, the longest temporary name is 184
    // bytes, below the usual limit of 255.
    static constexpr std::size_t kKeptNameBytes = 160;
    auto const name = destination.filename().string();
    auto const dot = name.rfind('.');
    // "paper.tar.gz" gives "paper.tar", while ".notes" stays whole because its only dot comes
    // first.
    auto stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (stem.size() > kKeptNameBytes)
        stem.resize(kKeptNameBytes);
    auto const folder = destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    return (folder / (stem + ".XXXXXX" + std::string(kPartialDownloadSuffix))).string();
}

bool digest_matches(std::string_view digest, std::string_view expected)
{
    return digest.size() == expected.size() && text::equal_ignoring_ascii_case(digest, expected);
}

} // namespace quorval
