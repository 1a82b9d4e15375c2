#include "zotero/content_hash.h"

#include "base/sha256.h"
#include "zotero/model.h"

#include <array>
#include <cstdint>
#include <cstdlib>

namespace quorval::zotero {

static constexpr std::size_t kZoteroHashBytes = 12;

template <class Parts>
static std::string hash_of_parts(Parts const& parts)
{
    auto hasher = Sha256Hasher::create();
    if (!hasher)
        std::abort(); // OpenSSL could not allocate a digest context: nothing can go on.
    for (std::string_view part : parts) {
        std::uint64_t length = part.size();
        std::array<char, 8> prefix {};
        for (auto& byte : prefix) {
            byte = static_cast<char>(length & 0xff);
            length >>= 8;
        }
        if (!hasher->update(std::string_view(prefix.data(), prefix.size())) || !hasher->update(part))
            std::abort();
    }
    auto const digest = hasher->finish();
    if (!digest)
        std::abort();
    std::string text;
    hex_encode_lower(std::span(digest->data(), kZoteroHashBytes), text);
    return text;
}

std::string zotero_content_hash(std::span<std::string const> parts)
{
    return hash_of_parts(parts);
}

std::string zotero_content_hash(std::initializer_list<std::string_view> parts)
{
    return hash_of_parts(parts);
}

std::string zotero_annotation_hash(ZoteroAnnotation const& annotation)
{
    // Both arms are views: a ternary of a string and a literal would make a
    // temporary string whose view dangles once the lambda returns.
    auto const or_empty = [](std::optional<std::string> const& text) {
        return text ? std::string_view(*text) : std::string_view();
    };
    return zotero_content_hash({ zotero_annotation_kind_name(annotation.kind), or_empty(annotation.text),
        or_empty(annotation.comment), or_empty(annotation.color), or_empty(annotation.page_label),
        annotation.sort_index, or_empty(annotation.position) });
}

} // namespace quorval::zotero
