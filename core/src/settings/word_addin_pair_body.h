// What a Word add-in sends when it asks to be connected: the body of its
// pairing request, and the rules that turn its code and label into what the
// user is shown. The add-in is outside input, so nothing here trusts it.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorval::settings {

/// The pairing request's body: an object {"code", "label"} or the array
/// [code, label].
struct PairBody {
    std::string code;
    std::optional<std::string> label; ///< Missing and null both mean none.

    friend bool operator==(PairBody const&, PairBody const&) = default;
};

/// Reads the body. `code` is required, `label` may be missing or null in the
/// object form but the array form needs both; unknown keys are skipped and a
/// key given twice fails. The error is the record reader's message.
[[nodiscard]] Result<PairBody> decode_pair_body(Json const& value);

/// The label shown when the add-in sends none, or nothing usable.
inline constexpr std::string_view kDefaultPairingLabel = "Microsoft Word";
/// The most characters of a label that are kept.
inline constexpr std::size_t kMaxPairingLabelChars = 60;

/// Whether `code` (already trimmed) is 4 to 8 characters of 0-9 and A-Z.
[[nodiscard]] bool is_pairing_code(std::string_view code);

/// The label as the user sees it: control characters (U+0000-U+001F,
/// U+007F-U+009F) dropped, the first kMaxPairingLabelChars characters kept,
/// white space trimmed at both ends; kDefaultPairingLabel when nothing is
/// left or there was no label.
[[nodiscard]] std::string clean_pairing_label(std::optional<std::string> const& label);

} // namespace quorval::settings
