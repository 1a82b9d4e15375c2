/*
 * Recognises a paper folder's own names and reads its files without following a link in the file's
 * place; absence is an empty optional, and other failures are errors.
 */
#include "records/paper_sidecars.h"

#include "base/read_file.h"
#include "base/regular_file.h"
#include "base/text.h"

#include <algorithm>
#include <system_error>

#include <fcntl.h>

namespace quorval::records {

bool is_paper_sidecar_name(std::string_view name)
{
    return std::ranges::any_of(kPaperSidecarNames,
        [name](std::string_view sidecar) { return text::equal_ignoring_ascii_case(name, sidecar); });
}

files::IoResult<std::optional<std::string>> read_paper_folder_file(std::filesystem::path const& path)
{
    auto opened = files::open_regular_file_at(AT_FDCWD, path, O_NOFOLLOW);
    if (!opened) {
        auto const& failure = opened.error();
        // Only absence becomes an empty optional. A refused link or a denied open stays an error,
        // or a caller could mistake an unreadable record for a missing one.
        if (failure.code == std::errc::no_such_file_or_directory || failure.code == std::errc::not_a_directory)
            return std::optional<std::string>();
        return std::unexpected(failure);
    }
    auto text = files::read_all(opened->fd.get());
    if (!text) {
        // The read reports a bare errno number, wrapped here so that callers see one error type
        // for both steps.
        std::error_code code(text.error(), std::generic_category());
        return std::unexpected(files::IoError { files::IoError::Kind::Os, code, code.message() });
    }
    return std::optional<std::string>(std::move(*text));
}

} // namespace quorval::records
