// The grapheme-to-phoneme converter of the Kokoro engine: American English
// through espeak-ng, in IPA, with the few rewrites that bring espeak's
// symbols to the ones the model was trained on. espeak-ng keeps global state
// and is not thread-safe: the library is set up once per process, and every
// call into it is made under one process-wide lock.
#pragma once

#include "base/error.h"

#include <memory>
#include <string>
#include <string_view>

namespace quorval::voice {

class KokoroPhonemizer {
public:
    /// The converter for American English; the first call sets espeak-ng up
    /// with its default data, later calls share that. Fails with a sentence
    /// when espeak-ng's data or its "en-us" voice cannot be loaded.
    [[nodiscard]] static Result<std::shared_ptr<KokoroPhonemizer>> create();

    /// The phonemes of `text`: its clauses converted one by one, with the
    /// clause punctuation (, . ! ? ; : — …) put back between them. Numbers,
    /// dates and amounts come out as words.
    [[nodiscard]] Result<std::string> phonemize(std::string_view text) const;

private:
    KokoroPhonemizer() = default;
};

/// espeak's IPA in the model's symbols: tie bars dropped, then dʒ→ʤ, tʃ→ʧ,
/// eɪ→A, aɪ→I, aʊ→W, ɔɪ→Y, oʊ→O.
[[nodiscard]] std::string kokoro_rewrite_phonemes(std::string_view ipa);

} // namespace quorval::voice
