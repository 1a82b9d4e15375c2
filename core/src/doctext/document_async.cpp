/*
 * Moves the path and the callback into a job that owns both, so the caller may return at once; a
 * failed extraction reaches `done` as the error in its Result.
 */
#include "doctext/document_async.h"

#include "base/runtime.h"
#include "doctext/document_text.h"

namespace quorval::doctext {

void extract_document_text_async(rt::Runtime& runtime, std::filesystem::path path,
                                 std::move_only_function<void(Result<std::string>)> done)
{
    // The lambda is mutable because calling `done` needs non-const access.
    runtime.spawn_blocking([path = std::move(path), done = std::move(done)]() mutable {
        done(extract_document_text(path));
    });
}

void document_properties_async(rt::Runtime& runtime, std::filesystem::path path,
                               std::move_only_function<void(DocumentProperties)> done)
{
    runtime.spawn_blocking([path = std::move(path), done = std::move(done)]() mutable {
        done(document_properties(path));
    });
}

} // namespace quorval::doctext
