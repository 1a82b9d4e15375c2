// The base URLs of the outside services the program talks to, kept in one
// table so that every client asks the same place and tests can point them all
// at loopback servers. A base URL has no trailing slash;
// callers append a path that starts with "/".
//
// A new table holds the defaults, overridden by the environment
// variable QUORVAL_SERVICE_URLS when it holds a JSON object of service names
// to URLs ({"crossref": "http://127.0.0.1:8080"}).
//
// The same table holds the release downloads of the export tools (Pandoc,
// Typst): each one's address and the SHA-256 digest its archive must have,
// overridden by QUORVAL_EXPORT_TOOLS ({"pandoc": {"url": ..., "sha256": ...}}).
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::net {

enum class Service {
    Arxiv,            // abstract pages, PDFs, sources and HTML versions
    ArxivExport,      // the query API
    Crossref,
    Doi,              // the DOI resolver, also for content negotiation
    OpenAlex,
    SemanticScholar,
    OpenReview,       // the site: forum pages and attachments
    OpenReviewApi,    // API version 1
    OpenReviewApi2,   // API version 2
    Zotero,           // the web API
    ZoteroConnector,  // the running Zotero's local connector
    AlphaXiv,         // the API host: OAuth and the MCP endpoint
    AlphaXivSite,     // the web site: paper pages and their discussions
    Epo,
    HuggingFace,
    HackerNews,
    EuropePmc,
    Pmlr,
    Neurips,
    SileroVad,        // the raw-file host of the voice-activity model
    Updates,          // the update server: release manifests
};

inline constexpr std::size_t kServiceCount = static_cast<std::size_t>(Service::Updates) + 1;

inline constexpr std::string_view kServiceUrlsVariable = "QUORVAL_SERVICE_URLS";
inline constexpr std::string_view kExportToolsVariable = "QUORVAL_EXPORT_TOOLS";

/// Where one export tool's pinned release archive is downloaded from, and the
/// digest it must have: 64 lower-case hexadecimal digits, or empty when no
/// published digest is known, which no download ever matches.
struct ToolAsset {
    std::string url;
    std::string sha256;

    friend bool operator==(ToolAsset const&, ToolAsset const&) = default;
};

/// The tools the table holds assets for, by the word that names them.
inline constexpr std::array<std::string_view, 2> kToolAssetNames = { "pandoc", "typst" };

/// The asset the program uses for a tool when nothing overrides it; nullopt
/// for a word that names no tool.
[[nodiscard]] std::optional<ToolAsset> default_tool_asset(std::string_view tool);

/// The name of a service in the override document ("openalex", "semantic_scholar").
std::string_view service_name(Service);
/// The service whose name this is, or nullopt.
std::optional<Service> service_from_name(std::string_view name);
/// The URL the program uses when nothing overrides it.
std::string_view default_service_url(Service);

/// The base URLs in effect, one table the program makes at start-up and hands
/// to every client. Safe to use from several threads.
class ServiceUrls {
public:
    /// The defaults.
    ServiceUrls();
    /// The defaults overridden by QUORVAL_SERVICE_URLS from `env` when it is
    /// set. A wrong document is logged and changes nothing, so a typo never
    /// stops the program.
    explicit ServiceUrls(EnvLookup const& env);
    ServiceUrls(ServiceUrls const&) = delete;
    ServiceUrls& operator=(ServiceUrls const&) = delete;

    /// The base URL in effect.
    [[nodiscard]] std::string url(Service) const;
    /// The base URL in effect followed by `path` ("/works/W1").
    [[nodiscard]] std::string url(Service, std::string_view path) const;

    /// Sets one base URL (a trailing slash is dropped).
    void set(Service, std::string_view url);
    /// Puts every service and tool asset back to its default, ignoring the
    /// environment.
    void reset();

    /// The asset in effect for a tool word; nullopt for a word that names no tool.
    [[nodiscard]] std::optional<ToolAsset> tool_asset(std::string_view tool) const;
    /// Replaces a tool's asset; false for a word that names no tool.
    bool set_tool_asset(std::string_view tool, ToolAsset asset);
    /// Applies a tool override document: a JSON object from tool words to
    /// objects {"url": http or https URL, "sha256": 64 lower-case hex digits}.
    /// Nothing is applied when any entry is wrong; the error names the entry.
    [[nodiscard]] Result<void> apply_tool_assets_json(std::string_view json);

    /// Applies an override document: a JSON object from service names to
    /// absolute http or https URLs. Nothing is applied when any entry is
    /// wrong; the error names the entry.
    [[nodiscard]] Result<void> apply_json(std::string_view json);
    /// Applies QUORVAL_SERVICE_URLS and QUORVAL_EXPORT_TOOLS from `env` as
    /// the constructor does.
    void apply_environment(EnvLookup const& env);

private:
    mutable std::mutex m_mutex;
    std::array<std::string, kServiceCount> m_urls;
    std::array<ToolAsset, kToolAssetNames.size()> m_tool_assets;
};

} // namespace quorval::net
