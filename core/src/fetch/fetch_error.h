// The failure of a metadata fetch or an import: a short kind the front end
// branches on, and a sentence shown to the user unchanged. Import results
// carry the kind's code as their `code` and the message as their `error`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quorval::fetch {

enum class FetchErrorKind {
    RateLimited,
    Network,
    ParseError,
    NotFound,
    AlreadyImported,
    DuplicateTitle, // a title duplicate found by the import checks
    Unknown,        // a file-system failure of the local document import
};

/// The code text of a kind ("rate-limited", "network", "parse-error",
/// "not-found", "already-imported", "duplicate-title", "unknown").
constexpr std::string_view fetch_error_code(FetchErrorKind kind)
{
    switch (kind) {
    case FetchErrorKind::RateLimited: return "rate-limited";
    case FetchErrorKind::Network: return "network";
    case FetchErrorKind::ParseError: return "parse-error";
    case FetchErrorKind::NotFound: return "not-found";
    case FetchErrorKind::AlreadyImported: return "already-imported";
    case FetchErrorKind::DuplicateTitle: return "duplicate-title";
    case FetchErrorKind::Unknown: return "unknown";
    }
    std::unreachable();
}

struct FetchError {
    FetchErrorKind kind = FetchErrorKind::Unknown;
    std::string message;

    /// The kind's code text, as import results carry it.
    [[nodiscard]] std::string_view code() const { return fetch_error_code(kind); }

    /// A core error (its display text) seen as a fetch failure: kind "parse-error".
    [[nodiscard]] static FetchError from_core_error(std::string text)
    {
        return FetchError { FetchErrorKind::ParseError, std::move(text) };
    }

    friend bool operator==(FetchError const&, FetchError const&) = default;
};

} // namespace quorval::fetch
