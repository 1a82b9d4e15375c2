#include "voice/kokoro_phonemizer.h"

#include "base/shared_library.h"
#include "base/utf8.h"

#include <espeak-ng/speak_lib.h>

#include <array>
#include <mutex>
#include <utility>
#include <vector>

namespace quorval::voice {

namespace {

// espeak-ng is opened on first use, not linked: it brings its audio output
// (pcaudio, ALSA, PulseAudio) with it, which only the synthesizer needs and
// which would otherwise load at every start of the program.
constexpr char const* kEspeakLibrary = "libespeak-ng.so.1";

struct EspeakApi {
    decltype(&::espeak_Initialize) initialize = nullptr;
    decltype(&::espeak_SetVoiceByName) set_voice_by_name = nullptr;
    decltype(&::espeak_TextToPhonemes) text_to_phonemes = nullptr;
};

// espeak-ng's global state: set up once, every call under this lock.
struct EspeakProcessState {
    std::mutex lock;
    bool attempted = false;
    Result<void> ready { std::unexpect, "" };
    EspeakApi api;
};

Result<EspeakApi> load_espeak()
{
    auto const library = QV_TRY(SharedLibrary::open(kEspeakLibrary));
    EspeakApi api;
    QV_TRY(library.bind(api.initialize, "espeak_Initialize"));
    QV_TRY(library.bind(api.set_voice_by_name, "espeak_SetVoiceByName"));
    QV_TRY(library.bind(api.text_to_phonemes, "espeak_TextToPhonemes"));
    return api;
}

EspeakProcessState& espeak_process_state()
{
    static EspeakProcessState state;
    return state;
}

constexpr char32_t kKokoroEmDash = U'\u2014';
constexpr char32_t kKokoroEllipsis = U'\u2026';

bool kokoro_is_clause_mark(char32_t c)
{
    return c == U',' || c == U'.' || c == U'!' || c == U'?' || c == U';' || c == U':';
}

// A clause and the punctuation that ended it ("" at the end of the text).
struct KokoroClause {
    std::string text;
    std::string marks;
};

// Cuts the text where a clause ends: at a dash or an ellipsis character, and
// at a run of , . ! ? ; : that is followed by white space or the end, so
// that "3:45", "1,299.50" and "e.g" stay whole for the converter to expand.
std::vector<KokoroClause> kokoro_clauses(std::string_view text)
{
    std::vector<KokoroClause> clauses(1);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t const start = i;
        char32_t const c = next_code_point(text, i);
        if (c == kKokoroEmDash || c == kKokoroEllipsis) {
            append_utf8(clauses.back().marks, c);
            clauses.emplace_back();
            continue;
        }
        if (kokoro_is_clause_mark(c)) {
            std::size_t end = i;
            while (end < text.size() && kokoro_is_clause_mark(static_cast<unsigned char>(text[end])))
                ++end;
            std::size_t after = end;
            bool const at_break = end == text.size() || is_unicode_white_space(next_code_point(text, after));
            if (at_break) {
                std::string_view const run = text.substr(start, end - start);
                std::string& marks = clauses.back().marks;
                // Three full stops are the ellipsis the model knows.
                for (std::size_t k = 0; k < run.size();) {
                    if (run.substr(k, 3) == "...") {
                        append_utf8(marks, kKokoroEllipsis);
                        k += 3;
                    } else {
                        marks += run[k++];
                    }
                }
                clauses.emplace_back();
                i = end;
                continue;
            }
        }
        clauses.back().text.append(text.substr(start, i - start));
    }
    return clauses;
}

bool kokoro_blank(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_unicode_white_space(next_code_point(text, i)))
            return false;
    }
    return true;
}

// One clause through espeak-ng; the caller holds the process lock.
std::string espeak_clause_phonemes(EspeakApi const& espeak, std::string const& clause)
{
    std::string out;
    void const* cursor = clause.c_str();
    while (cursor != nullptr) {
        char const* run = espeak.text_to_phonemes(&cursor, espeakCHARS_UTF8, espeakPHONEMES_IPA);
        if (run == nullptr)
            break;
        std::string_view const trimmed = trim_unicode_white_space(run);
        if (trimmed.empty())
            continue;
        if (!out.empty())
            out += ' ';
        out += trimmed;
    }
    return out;
}

} // namespace

std::string kokoro_rewrite_phonemes(std::string_view ipa)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kRewrites { {
        { "d\u0292", "\u02A4" },
        { "t\u0283", "\u02A7" },
        { "e\u026A", "A" },
        { "a\u026A", "I" },
        { "a\u028A", "W" },
        { "\u0254\u026A", "Y" },
        { "o\u028A", "O" },
    } };
    std::string untied;
    untied.reserve(ipa.size());
    std::size_t i = 0;
    while (i < ipa.size()) {
        std::size_t const start = i;
        char32_t const c = next_code_point(ipa, i);
        // The combining tie bars, above (U+0361) and below (U+035C).
        if (c != U'\u0361' && c != U'\u035C')
            untied.append(ipa.substr(start, i - start));
    }
    std::string out;
    out.reserve(untied.size());
    std::string_view rest = untied;
    while (!rest.empty()) {
        bool replaced = false;
        for (auto const& [from, to] : kRewrites) {
            if (rest.starts_with(from)) {
                out += to;
                rest.remove_prefix(from.size());
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += rest.front();
            rest.remove_prefix(1);
        }
    }
    return out;
}

Result<std::shared_ptr<KokoroPhonemizer>> KokoroPhonemizer::create()
{
    auto& state = espeak_process_state();
    std::lock_guard lock(state.lock);
    if (!state.attempted) {
        state.attempted = true;
        auto api = load_espeak();
        if (api)
            state.api = *api;
        // The library's own data folder; DONT_EXIT: missing data must be an
        // error here, not the end of the program.
        if (!api)
            state.ready = std::unexpected("espeak-ng could not be loaded (" + api.error() + ")");
        else if (state.api.initialize(AUDIO_OUTPUT_RETRIEVAL, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0)
            state.ready = std::unexpected(std::string("espeak-ng could not load its data"));
        else if (state.api.set_voice_by_name("en-us") != EE_OK)
            state.ready = std::unexpected(std::string("espeak-ng has no American English voice"));
        else
            state.ready = {};
    }
    if (!state.ready)
        return std::unexpected(state.ready.error());
    return std::shared_ptr<KokoroPhonemizer>(new KokoroPhonemizer());
}

Result<std::string> KokoroPhonemizer::phonemize(std::string_view text) const
{
    if (!is_valid_utf8(text))
        return std::unexpected(std::string("the text is not valid UTF-8"));
    auto const clauses = kokoro_clauses(text);
    std::string out;
    auto& state = espeak_process_state();
    std::lock_guard lock(state.lock);
    for (auto const& clause : clauses) {
        if (!kokoro_blank(clause.text)) {
            std::string const phonemes = kokoro_rewrite_phonemes(espeak_clause_phonemes(state.api, clause.text));
            if (!phonemes.empty()) {
                if (!out.empty())
                    out += ' ';
                out += phonemes;
            }
        }
        out += clause.marks;
    }
    return out;
}

} // namespace quorval::voice
