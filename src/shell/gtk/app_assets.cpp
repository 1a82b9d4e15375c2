/*
 * Maps a requested path to an asset key, names a MIME type from the extension, and expands
 * brotli-packed bytes. The steps share no state and do not call each other; looking the key up
 * between them is the caller's job, and a key returned here need not name an existing asset.
 */
#include "shell/gtk/app_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quorval::shell {

// Gives -1 for anything but a hex digit, which the percent decoder uses to spot a malformed
// escape.
static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string asset_key_for_path(std::string_view path)
{
    // Cut before decoding, so an escaped "%3F" or "%23" becomes part of the name instead of ending
    // it.
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
        path = path.substr(0, cut);
    std::string key;
    key.reserve(path.size() + 1);
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Needs two more characters after the percent sign; "50%" and "%zz" are kept literally.
        // Decoding is a single pass, so "%2541" yields "%41".
        if (path[i] == '%' && i + 2 < path.size()) {
            int const high = hex_value(path[i + 1]);
            int const low = hex_value(path[i + 2]);
            if (high >= 0 && low >= 0) {
                // For "%20", 2 * 16 + 0 is 32, a space; skipping two more characters leaves the
                // loop's own increment to pass the last digit.
                key += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        key += path[i];
    }
    // An empty path gains its slash first, and so also ends up as the index page.
    if (key.empty() || key.front() != '/')
        key.insert(key.begin(), '/');
    if (key == "/")
        key = "/index.html";
    return key;
}

std::string_view mime_type_for(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes { {
        { ".html", "text/html; charset=utf-8" },
        { ".htm", "text/html; charset=utf-8" },
        { ".js", "text/javascript; charset=utf-8" },
        { ".mjs", "text/javascript; charset=utf-8" },
        { ".css", "text/css; charset=utf-8" },
        { ".json", "application/json" },
        { ".map", "application/json" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" },
        { ".gif", "image/gif" },
        { ".webp", "image/webp" },
        { ".ico", "image/x-icon" },
        { ".woff", "font/woff" },
        { ".woff2", "font/woff2" },
        { ".ttf", "font/ttf" },
        { ".otf", "font/otf" },
        { ".wasm", "application/wasm" },
        { ".txt", "text/plain; charset=utf-8" },
        { ".pdf", "application/pdf" },
        { ".mp3", "audio/mpeg" },
    } };
    // The folder part is dropped first, so the dot in "/v1.2/readme" is not taken for an
    // extension. The last dot decides: "app.js.map" is looked up as ".map".
    auto const slash = path.rfind('/');
    auto const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    auto const extension = name.substr(dot);
    for (auto const& [suffix, type] : kTypes) {
        // Sizes are compared first because std::equal would otherwise read past a shorter suffix.
        // Only the path's side is lowered, so table entries must be lower case.
        if (extension.size() == suffix.size()
            && std::equal(extension.begin(), extension.end(), suffix.begin(),
                [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; }))
            return type;
    }
    return "application/octet-stream";
}

Result<std::string> unpack_asset(AssetProvider::Asset const& asset)
{
    if (!asset.brotli)
        return std::string(asset.bytes);
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr)
        return std::unexpected(std::string("out of memory"));
    std::string out;
    auto const* next_in = reinterpret_cast<uint8_t const*>(asset.bytes.data());
    std::size_t available_in = asset.bytes.size();
    std::array<uint8_t, 64 * 1024> buffer;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The whole input is offered at once, so the loop repeats only while the 64 KiB buffer fills
    // up. A request for more input means truncated data and ends as an error.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t* next_out = buffer.data();
        std::size_t available_out = buffer.size();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder lowers available_out by what it wrote; 65000 left of 65536 means 536 bytes
        // to append.
        out.append(reinterpret_cast<char const*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return std::unexpected(std::string("the packed file is damaged"));
    return out;
}

} // namespace quorval::shell
