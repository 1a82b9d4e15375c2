// The document readers from asynchronous code: each runs on the runtime's
// blocking pool, so that reading a large file never holds a worker thread,
// and hands its result to `done` there.
#pragma once

#include "base/error.h"
#include "doctext/properties.h"

#include <filesystem>
#include <functional>
#include <string>

namespace quorval::rt {
class Runtime;
}

namespace quorval::doctext {

void extract_document_text_async(rt::Runtime& runtime, std::filesystem::path path,
                                 std::move_only_function<void(Result<std::string>)> done);

void document_properties_async(rt::Runtime& runtime, std::filesystem::path path,
                               std::move_only_function<void(DocumentProperties)> done);

} // namespace quorval::doctext
