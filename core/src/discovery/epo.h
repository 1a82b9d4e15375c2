// The client of the European Patent Office's Open Patent Services (OPS 3.2):
// an OAuth client-credentials token kept in one process-wide slot, the user's
// search text turned into CQL, the bibliographic search, OPS faults and quota
// refusals worded for the user, and the XML answer read into patent hits.
//
// Requests block the calling thread (at most 30 s each): run them on the
// blocking pool. The token slot's lock is held across its token request, so
// concurrent searches wait for one sign-in and then share its token.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "discovery/search_hit.h"
#include "net/http_client.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::discovery {

inline constexpr std::string_view kEpoMissingKeyMessage
    = "Patent search needs a free EPO Open Patent Services key. Add the consumer key and secret in "
      "Settings → Integrations → EPO patents.";
inline constexpr std::string_view kEpoRejectedKeyMessage = "EPO didn't accept this consumer key and secret.";
inline constexpr std::string_view kEpoRejectedKeyHint = " Check them in Settings → Integrations → EPO patents.";
/// The OPS version path appended to the service's host.
inline constexpr std::string_view kEpoVersionPath = "/3.2";
inline constexpr std::string_view kEspacenetSearchPrefix = "https://worldwide.espacenet.com/patent/search?q=pn%3D";
inline constexpr std::chrono::seconds kEpoTimeout { 30 };
inline constexpr std::uint32_t kEpoMaxResults = 100;
/// Where an answer stops being read: a page of 100 documents is far smaller.
inline constexpr std::uint64_t kEpoMaxAnswerBytes = 16ull * 1024 * 1024;
/// The lifetime of a token whose answer names none that reads.
inline constexpr std::uint64_t kEpoDefaultLifetimeSeconds = 1199;

/// (data format or lang, text) as the biblio reader collects them.
using EpoTagged = std::pair<std::string, std::string>;

struct EpoToken {
    std::string token;
    std::uint64_t lifetime_seconds = kEpoDefaultLifetimeSeconds;
    friend bool operator==(EpoToken const&, EpoToken const&) = default;
};

/// The CQL query for a search text, or nothing when there is nothing to
/// search for. Text holding "=", "<" or ">", or a field name, a relation
/// (all, any, within) and a quoted phrase in a row, is CQL already and goes
/// out unchanged; a quoted text becomes `ta="w1 w2"`, any other text
/// `ta all "w1 w2"`, with at most ten words of letters and digits.
[[nodiscard]] std::optional<std::string> epo_build_query(std::string_view text);

/// The user's sentence for a failed search answer, or nothing for "no
/// results" (404 without a code or with SERVER.EntityNotFound).
[[nodiscard]] std::optional<std::string> epo_fault_message(int status,
    std::optional<std::string_view> rejection_reason, std::string_view body);

/// The user's sentence for a failed token answer.
[[nodiscard]] std::string epo_sign_in_error(int status, std::string_view body);

/// The token of a 2xx sign-in answer, or its sentence.
[[nodiscard]] Result<EpoToken> parse_epo_token_response(std::string_view body);

/// The text of the first element of that local name, white space collapsed;
/// nothing when the document ends or breaks before its end tag.
[[nodiscard]] std::optional<std::string> xml_element_text(std::string_view xml, std::string_view local_name);

/// Applicant or inventor names as shown: the "original" entries when there
/// are any, white space collapsed, a trailing " [CC]" and trailing spaces,
/// commas and semicolons removed, empty and repeated names dropped.
[[nodiscard]] std::vector<std::string> epo_clean_names(std::span<EpoTagged const> entries);

/// The patent hits of a biblio search answer in document order. Never fails:
/// a document that breaks gives the hits finished before.
[[nodiscard]] std::vector<SearchHit> parse_epo_biblio(std::string_view body);

/// Where requests go and how: the client, the OPS root (host + "/3.2") and
/// the clock that dates the tokens.
struct EpoEndpoint {
    net::HttpClient client;
    std::string base;
    rt::Clock const* clock = nullptr;
};

/// A new client of its own for one search or check: 30 s per whole request.
[[nodiscard]] Result<net::HttpClient> epo_http_client();

/// One sign-in with already trimmed values, past any cache.
[[nodiscard]] Result<EpoToken> epo_access_token(EpoEndpoint const& endpoint, std::string_view key,
    std::string_view secret);

/// The one slot of the last token: reused for the same key and secret until
/// it expires (a minute before the lifetime the answer named).
class EpoTokenCache {
public:
    /// The cached token, or a new one (always a new one with `force`). A
    /// failed sign-in leaves the slot as it was.
    [[nodiscard]] Result<std::string> token(EpoEndpoint const& endpoint, std::string_view key,
        std::string_view secret, bool force);

private:
    struct Entry {
        std::string key;
        std::string secret;
        std::string token;
        rt::SteadyTime expires_at;
    };
    std::mutex m_mutex;
    std::optional<Entry> m_entry;
};

/// One patent search: at most `limit` hits (0 counts as 1, at most 100), or
/// the user's sentence. Blank keys fail before anything else; a blank query
/// answers no hits without a request. A rejected token is renewed once.
[[nodiscard]] Result<std::vector<SearchHit>> epo_search_biblio(EpoEndpoint const& endpoint, EpoTokenCache& cache,
    std::string_view key, std::string_view secret, std::string_view query, std::uint32_t limit);

} // namespace quorval::discovery
