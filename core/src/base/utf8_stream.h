// Decoding a byte stream that arrives in pieces (an HTTP body, a child's
// output) as UTF-8, so that a character split between two pieces still comes
// out whole.
#pragma once

#include <string>
#include <string_view>

namespace quorval {

/// Decodes a byte stream as UTF-8 across piece boundaries: a character split
/// between two pieces comes out whole, malformed bytes as U+FFFD.
class Utf8StreamDecoder {
public:
    /// The text of every character `bytes` completes.
    [[nodiscard]] std::string feed(std::string_view bytes);
    /// What an unfinished character at the end of the stream leaves (U+FFFD).
    [[nodiscard]] std::string finish();

private:
    std::string m_pending;
};

/// Whether the text is well-formed UTF-8, with runs of ASCII passed over
/// eight bytes at a time: the check for every byte of a stream.
[[nodiscard]] bool utf8_stream_valid(std::string_view text);

} // namespace quorval
