// Reading text files whose encoding nobody declared: UTF-8 as it is, anything
// else guessed from its bytes and decoded with the decoders of the WHATWG
// Encoding Standard. The detector and the converters stay behind this header.
#pragma once

#include <string>
#include <string_view>

namespace quorval::text {

/// The encoding the detector guesses for bytes that are not UTF-8, as the
/// Encoding Standard names it ("windows-1252", "Shift_JIS", "UTF-16LE",
/// "macintosh", ...). A guess the Standard has no encoding for falls back to
/// "windows-1252". A "windows-1252" guess becomes "macintosh" when the bytes
/// hold Mac Roman's curly double quotes (0xD2 and 0xD3) and none of the
/// Windows-1252 quotes, dashes or ellipsis.
[[nodiscard]] std::string guess_legacy_encoding(std::string_view bytes);

/// Decodes `bytes` in the encoding the Standard calls `encoding`. Every
/// malformed sequence becomes U+FFFD; a byte-order mark is not treated
/// specially. An encoding the converters do not know decodes as windows-1252.
[[nodiscard]] std::string decode_as(std::string_view bytes, std::string_view encoding);

/// A file's bytes as UTF-8 text; never fails.
/// - Valid UTF-8 comes back unchanged, a leading byte-order mark included (as U+FEFF).
/// - Otherwise a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) chooses the
///   encoding and is dropped; without one the guess of guess_legacy_encoding does.
[[nodiscard]] std::string decode_text_file(std::string_view bytes);

} // namespace quorval::text
