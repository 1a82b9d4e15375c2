// The base URLs of the outside services the program talks to, kept in one
// process-wide table so that every client asks the same place and tests can
// point them all at loopback servers. A base URL has no trailing slash;
// callers append a path that starts with "/".
//
// On first use the table holds the defaults, overridden by the environment
// variable QUORVAL_SERVICE_URLS when it holds a JSON object of service names
// to URLs ({"crossref": "http://127.0.0.1:8080"}).
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorval::fetch {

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
    AlphaXiv,
    Epo,
    HuggingFace,
    HackerNews,
    EuropePmc,
    Pmlr,
    Neurips,
};

inline constexpr std::string_view kServiceUrlsVariable = "QUORVAL_SERVICE_URLS";

/// The name of a service in the override document ("openalex", "semantic_scholar").
std::string_view service_name(Service);
/// The service whose name this is, or nullopt.
std::optional<Service> service_from_name(std::string_view name);
/// The URL the program uses when nothing overrides it.
std::string_view default_service_url(Service);

/// The base URL in effect.
std::string service_url(Service);
/// The base URL in effect followed by `path` ("/works/W1").
std::string service_url(Service, std::string_view path);

/// Sets one base URL for the rest of the process (a trailing slash is dropped).
void set_service_url(Service, std::string_view url);
/// Puts every service back to its default, ignoring the environment.
void reset_service_urls();

/// Applies an override document: a JSON object from service names to
/// absolute http or https URLs. Nothing is applied when any entry is wrong;
/// the error names the entry.
[[nodiscard]] Result<void> apply_service_urls_json(std::string_view json);

/// Applies QUORVAL_SERVICE_URLS from `env` when it is set. A wrong document
/// is logged and changes nothing, so a typo never stops the program.
void apply_service_urls_environment(EnvLookup const& env);

/// Sets one base URL until the guard ends, then puts the previous one back.
/// For tests that point a client at a loopback server.
class ScopedServiceUrl {
public:
    ScopedServiceUrl(Service, std::string_view url);
    ScopedServiceUrl(ScopedServiceUrl const&) = delete;
    ScopedServiceUrl& operator=(ScopedServiceUrl const&) = delete;
    ~ScopedServiceUrl();

private:
    Service m_service;
    std::string m_previous;
};

} // namespace quorval::fetch
