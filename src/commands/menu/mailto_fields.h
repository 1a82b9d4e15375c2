// The check of the fields of a mailto address handed to the desktop. It
// depends on the core alone, so the fuzz targets build it without the rest
// of the application.
#pragma once

#include <string_view>

namespace quorval {

/// Whether any field after the first "?" is named "attach" or "attachment",
/// in any case, percent-encoded or with spaces around the name. Fields end
/// at "&", "?" or "#". An address without "?" asks for nothing.
[[nodiscard]] bool mailto_asks_for_attachment(std::string_view address);

} // namespace quorval
