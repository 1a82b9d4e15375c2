#include "net/http_client.h"

#include "base/shared_library.h"
#include "base/text.h"
#include "base/text_encoding.h"
#include "base/utf8.h"

#include <curl/curl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <mutex>
#include <utility>

namespace quorval::net {

namespace {

// From 7.83.1 on, curl leaves a custom Authorization or Cookie header out of a
// request that a redirect sends to another host, port or scheme; the client
// relies on that rather than following redirects itself.
static_assert(LIBCURL_VERSION_NUM >= 0x075301, "libcurl 7.83.1 or later is needed");

// Key headers curl knows nothing of and would send on to any redirect: a
// request carrying one stops at a redirect to another origin instead.
constexpr std::string_view kKeyHeaders[] = { "x-api-key", "api-key" };

constexpr char const* kAllowedProtocols = "http,https";

// libcurl is opened when a client sends its first request, not linked: with
// the TLS, HTTP/2, IDN, SSH, LDAP and Kerberos libraries under it, it is some
// thirty libraries the loader would otherwise map and relocate at every start
// of every program, most of which answer their first commands without the
// network.
#define QV_CURL_ENTRY_POINTS(X) \
    X(curl_easy_cleanup) \
    X(curl_easy_getinfo) \
    X(curl_easy_init) \
    X(curl_easy_setopt) \
    X(curl_easy_strerror) \
    X(curl_free) \
    X(curl_global_init) \
    X(curl_mime_addpart) \
    X(curl_mime_data) \
    X(curl_mime_data_cb) \
    X(curl_mime_filename) \
    X(curl_mime_free) \
    X(curl_mime_init) \
    X(curl_mime_name) \
    X(curl_mime_type) \
    X(curl_multi_add_handle) \
    X(curl_multi_cleanup) \
    X(curl_multi_info_read) \
    X(curl_multi_init) \
    X(curl_multi_perform) \
    X(curl_multi_poll) \
    X(curl_multi_remove_handle) \
    X(curl_multi_wakeup) \
    X(curl_share_cleanup) \
    X(curl_share_init) \
    X(curl_share_setopt) \
    X(curl_slist_append) \
    X(curl_slist_free_all) \
    X(curl_url) \
    X(curl_url_cleanup) \
    X(curl_url_get) \
    X(curl_url_set)

constexpr char const* kCurlLibrary = "libcurl.so.4";

// curl_easy_setopt, curl_easy_getinfo and curl_share_setopt are variadic: a
// pointer of their own type passes the arguments as a direct call would.
struct CurlApi {
    QV_LIBRARY_SLOTS(QV_CURL_ENTRY_POINTS)
};

QV_LIBRARY_BINDER(bind_curl, CurlApi, QV_CURL_ENTRY_POINTS)

LibraryFunctions<CurlApi> g_curl { kCurlLibrary, bind_curl };

// Nothing below calls curl_api() before load_curl() has succeeded: every
// handle is made after it, and curl calls back only into a live handle.
CurlApi const& curl_api() { return *g_curl; }

// Opens libcurl and runs its global set-up, which must come once and before
// any handle; a failed set-up is kept for every later request. A library
// that cannot be opened is not kept: the next request tries again.
Result<void> load_curl()
{
    auto const api = g_curl.load();
    if (!api)
        return std::unexpected("the HTTP client library could not be loaded (" + api.error() + ")");
    static std::once_flag once;
    static std::optional<std::string> failure;
    std::call_once(once, [table = *api] {
        if (auto const code = table->curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
            failure = std::string("the HTTP client could not be built: ") + table->curl_easy_strerror(code);
    });
    if (failure)
        return std::unexpected(*failure);
    return {};
}

HttpErrorKind kind_of(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
        return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return HttpErrorKind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpErrorKind::TooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HttpErrorKind::UnsupportedProtocol;
    case CURLE_ABORTED_BY_CALLBACK:
        return HttpErrorKind::Cancelled;
    default:
        return HttpErrorKind::Other;
    }
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_api().curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_api().curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_api().curl_mime_free(mime); }
};

/// What one transfer collects while curl runs it.
struct Transfer {
    HttpRequest const* request = nullptr;
    CURL* easy = nullptr;
    HttpResponse response;
    bool head_delivered = false;
    std::uint64_t received = 0;
    std::optional<HttpErrorKind> stopped_because;
    std::optional<std::string> stop_text;
    int answer_status = 0; // Of the answer whose headers are arriving.
    std::size_t hops = 0;
    std::string first_ip;
    bool answer_has_location = false;
    std::optional<int> final_head_status; // Once the final answer's head has ended.
};

// What curl's read callback of one streamed part needs: the part, and where
// a failed read leaves its reason for the request's error.
struct PartReader {
    MultipartPart const* part = nullptr;
    Transfer* transfer = nullptr;
};

std::size_t on_part_read(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& reader = *static_cast<PartReader*>(user);
    auto const wanted = std::min(size * count, kMultipartReadBytes);
    auto read = reader.part->read(std::span<char>(buffer, wanted));
    if (!read) {
        reader.transfer->stopped_because = HttpErrorKind::Other;
        reader.transfer->stop_text = std::move(read).error();
        return CURL_READFUNC_ABORT;
    }
    return std::min(*read, wanted);
}

// The request's form as curl's mime structure, bound to `easy`; nothing when
// curl could not build it.
std::unique_ptr<curl_mime, MimeDeleter> build_form(CURL* easy, std::vector<MultipartPart> const& form,
    std::vector<PartReader>& readers, Transfer& transfer)
{
    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_api().curl_mime_init(easy));
    if (!mime)
        return nullptr;
    readers.reserve(form.size());
    for (auto const& part : form) {
        curl_mimepart* const piece = curl_api().curl_mime_addpart(mime.get());
        if (!piece || curl_api().curl_mime_name(piece, part.name.c_str()) != CURLE_OK)
            return nullptr;
        CURLcode code = CURLE_OK;
        if (part.read) {
            readers.push_back(PartReader { &part, &transfer });
            auto const length = part.length ? static_cast<curl_off_t>(*part.length) : curl_off_t(-1);
            code = curl_api().curl_mime_data_cb(piece, length, &on_part_read, nullptr, nullptr, &readers.back());
        } else {
            code = curl_api().curl_mime_data(piece, part.data.data(), part.data.size());
        }
        if (code == CURLE_OK && part.file_name)
            code = curl_api().curl_mime_filename(piece, part.file_name->c_str());
        if (code == CURLE_OK && part.content_type)
            code = curl_api().curl_mime_type(piece, part.content_type->c_str());
        if (code != CURLE_OK)
            return nullptr;
    }
    return mime;
}

bool carries_key_header(HttpRequest const& request)
{
    return std::ranges::any_of(request.headers, [](HttpHeader const& h) {
        return std::ranges::any_of(kKeyHeaders, [&](std::string_view key) { return text::equal_ignoring_ascii_case(h.name, key); });
    });
}

// Scheme, host and port of `location` read against `base`; nothing when it
// cannot be read.
std::optional<std::array<std::string, 3>> origin_of(char const* base, std::string const& location)
{
    auto const& api = curl_api();
    std::unique_ptr<CURLU, decltype(api.curl_url_cleanup)> const url(api.curl_url(), api.curl_url_cleanup);
    if (!url || api.curl_url_set(url.get(), CURLUPART_URL, base, 0) != CURLUE_OK
        || (!location.empty() && api.curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK))
        return std::nullopt;
    std::array<std::string, 3> origin;
    CURLUPart const parts[] = { CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT };
    for (std::size_t i = 0; i < 3; ++i) {
        char* part = nullptr;
        if (api.curl_url_get(url.get(), parts[i], &part, CURLU_DEFAULT_PORT) != CURLUE_OK)
            return std::nullopt;
        origin[i] = part;
        api.curl_free(part);
        std::ranges::transform(origin[i], origin[i].begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return origin;
}

// False when a redirect would take a key header curl does not strip to
// another origin.
bool redirect_keeps_keys_home(Transfer& transfer, std::string_view location)
{
    if (transfer.request->redirects == FollowRedirects::No || transfer.answer_status < 300
        || transfer.answer_status > 399 || !carries_key_header(*transfer.request))
        return true;
    char* current = nullptr;
    if (curl_api().curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current)
        return false;
    auto const here = origin_of(current, "");
    auto const there = origin_of(current, std::string(location));
    if (here && there && *here == *there)
        return true;
    transfer.stopped_because = HttpErrorKind::Other;
    transfer.stop_text = "redirect to another origin not followed: the request carries a key";
    return false;
}

std::optional<std::uint64_t> announced_length(Transfer const& transfer)
{
    curl_off_t length = -1;
    if (curl_api().curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    // A decoded body no longer has the announced length.
    if (transfer.request->decoding == ContentDecoding::On) {
        auto const encoding = transfer.response.header("Content-Encoding");
        if (encoding && !encoding->empty() && !text::equal_ignoring_ascii_case(*encoding, "identity"))
            return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

void fill_head(Transfer& transfer)
{
    long status = 0;
    curl_api().curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    char* url = nullptr;
    if (curl_api().curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
        transfer.response.url = url;
    transfer.response.content_length = announced_length(transfer);
}

/// Fills the head and hands it to `on_head`, once; false when that asks to stop.
bool deliver_head(Transfer& transfer)
{
    if (transfer.head_delivered)
        return true;
    transfer.head_delivered = true;
    fill_head(transfer);
    if (transfer.request->on_head && !transfer.request->on_head(transfer.response)) {
        transfer.stopped_because = HttpErrorKind::Stopped;
        return false;
    }
    return true;
}

// Whether the answer whose head just ended is the last of the chain: not an
// interim 1xx, and not a redirect that curl goes on to follow (it follows a
// 3xx with a Location, except 304, 305 and 306).
bool answer_is_final(Transfer const& transfer)
{
    auto const status = transfer.answer_status;
    if (status < 200)
        return false;
    bool const followed = transfer.request->redirects == FollowRedirects::Yes && status >= 300 && status <= 399
        && status != 304 && status != 305 && status != 306 && transfer.answer_has_location;
    return !followed;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view const line(data, size * count);
    // Each answer of a redirect chain (and any "100 Continue") starts with its
    // status line; only the last answer's headers are kept.
    if (line.starts_with("HTTP/")) {
        transfer.response.headers.clear();
        transfer.answer_has_location = false;
        auto const space = line.find(' ');
        transfer.answer_status = 0;
        for (auto i = space == std::string_view::npos ? line.size() : space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
            transfer.answer_status = transfer.answer_status * 10 + (line[i] - '0');
        return size * count;
    }
    auto const colon = line.find(':');
    if (colon == std::string_view::npos) {
        if (text::trim_ascii_space(line).empty() && answer_is_final(transfer))
            transfer.final_head_status = transfer.answer_status;
        return size * count;
    }
    auto const name = text::trim_ascii_space(line.substr(0, colon));
    auto const value = text::trim_ascii_space(line.substr(colon + 1));
    // Returning fewer bytes than given makes curl stop.
    if (text::equal_ignoring_ascii_case(name, "Location")) {
        transfer.answer_has_location = true;
        if (!redirect_keeps_keys_home(transfer, value))
            return 0;
    }
    transfer.response.headers.push_back({ std::string(name), std::string(value) });
    return size * count;
}

std::optional<std::uint64_t> body_cap(HttpRequest const& request)
{
    if (request.max_body_bytes)
        return request.max_body_bytes;
    if (request.on_body)
        return std::nullopt;
    return kMaxWholeBodyBytes;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto const length = size * count;
    // Returning fewer bytes than given makes curl stop with a write error.
    if (!deliver_head(transfer))
        return 0;
    transfer.received += length;
    if (auto const cap = body_cap(*transfer.request); cap && transfer.received > *cap) {
        transfer.stopped_because = HttpErrorKind::TooLarge;
        return 0;
    }
    std::string_view const piece(data, length);
    if (transfer.request->on_body) {
        if (!transfer.request->on_body(piece)) {
            transfer.stopped_because = HttpErrorKind::Stopped;
            return 0;
        }
    } else {
        transfer.response.body.append(piece);
    }
    return length;
}

int on_connection_ready(void* user, char* primary_ip, char*, int primary_port, int)
{
    auto& transfer = *static_cast<Transfer*>(user);
    ConnectedAddress address;
    address.hop = transfer.hops++;
    address.ip = primary_ip ? primary_ip : "";
    address.port = primary_port;
    if (address.hop == 0)
        transfer.first_ip = address.ip;
    address.first_ip = transfer.first_ip;
    if (auto refusal = transfer.request->on_connected(address)) {
        transfer.stopped_because = HttpErrorKind::Stopped;
        transfer.stop_text = std::move(*refusal);
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto const& transfer = *static_cast<Transfer const*>(user);
    return transfer.request->cancel && transfer.request->cancel->is_cancelled() ? 1 : 0;
}

// Runs one transfer through a multi handle of its own rather than
// curl_easy_perform: curl reads the progress callback only about once a
// second while a connection is silent, but curl_multi_poll returns as soon as
// curl_multi_wakeup is called, which a cancel does from any thread.
CURLcode run_curl_transfer(CURL* easy, std::optional<rt::CancellationToken> const& cancel)
{
    auto const& api = curl_api();
    CURLM* const multi = api.curl_multi_init();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    if (api.curl_multi_add_handle(multi, easy) != CURLM_OK) {
        api.curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    {
        // Destroyed before the multi handle: it waits for a wakeup in flight.
        rt::CancelRegistration wake;
        if (cancel)
            wake = cancel->on_cancel([multi] { curl_api().curl_multi_wakeup(multi); });
        for (;;) {
            if (cancel && cancel->is_cancelled()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            int running = 0;
            if (api.curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int left = 0;
                result = CURLE_GOT_NOTHING;
                while (CURLMsg* const message = api.curl_multi_info_read(multi, &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                        result = message->data.result;
                }
                break;
            }
            // curl shortens the wait itself when one of its own timers is due.
            if (api.curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
    }
    api.curl_multi_remove_handle(multi, easy);
    api.curl_multi_cleanup(multi);
    return result;
}

std::string stop_message(HttpErrorKind kind, HttpRequest const& request)
{
    switch (kind) {
    case HttpErrorKind::TooLarge:
        return "response body larger than " + std::to_string(body_cap(request).value_or(0)) + " bytes";
    case HttpErrorKind::Stopped:
        return "request stopped by the receiver";
    default:
        return "request stopped";
    }
}

} // namespace

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const
{
    for (auto const& h : headers) {
        if (text::equal_ignoring_ascii_case(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

std::string_view content_type_charset(std::string_view content_type)
{
    while (!content_type.empty()) {
        auto const semicolon = content_type.find(';');
        auto const param = text::trim_ascii_space(content_type.substr(0, semicolon));
        content_type
            = semicolon == std::string_view::npos ? std::string_view() : content_type.substr(semicolon + 1);
        auto const equals = param.find('=');
        if (equals == std::string_view::npos
            || !text::equal_ignoring_ascii_case(text::trim_ascii_space(param.substr(0, equals)), "charset"))
            continue;
        auto value = text::trim_ascii_space(param.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

namespace {

bool names_utf8(std::string_view charset)
{
    return charset.empty() || text::equal_ignoring_ascii_case(charset, "utf-8")
        || text::equal_ignoring_ascii_case(charset, "utf8");
}

} // namespace

std::string response_body_text(HttpResponseHead const& head, std::string_view body)
{
    auto const charset = content_type_charset(head.header("Content-Type").value_or(""));
    return text::decode_as(body, names_utf8(charset) ? std::string_view("UTF-8") : charset);
}

std::string response_body_text(HttpResponseHead const& head, std::string&& body)
{
    auto const charset = content_type_charset(head.header("Content-Type").value_or(""));
    // Valid UTF-8 decodes to itself.
    if (names_utf8(charset) && is_valid_utf8(body))
        return std::move(body);
    return response_body_text(head, std::string_view(body));
}

struct HttpClient::Impl {
    explicit Impl(HttpClientOptions client_options)
        : options(std::move(client_options))
    {
    }
    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;
    ~Impl()
    {
        if (share != nullptr)
            curl_api().curl_share_cleanup(share);
    }

    // The state the client's requests share (resolved names, TLS sessions,
    // open connections), made by the first request: that is when libcurl is
    // loaded, so a client built by a command that never sends anything costs
    // nothing, and a library that cannot be loaded fails the request, not the
    // program.
    [[nodiscard]] Result<CURLSH*> shared_state()
    {
        std::lock_guard const hold(share_mutex);
        if (share != nullptr)
            return share;
        QV_TRY(load_curl());
        auto const& api = curl_api();
        CURLSH* const made = api.curl_share_init();
        if (made == nullptr)
            return std::unexpected(std::string("the HTTP client could not be built: curl_share_init failed"));
        api.curl_share_setopt(made, CURLSHOPT_LOCKFUNC, &Impl::lock);
        api.curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        api.curl_share_setopt(made, CURLSHOPT_USERDATA, this);
        api.curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        api.curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        api.curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        share = made;
        return share;
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<Impl*>(user)->mutex_for(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<Impl*>(user)->mutex_for(data).unlock();
    }
    std::mutex& mutex_for(curl_lock_data data)
    {
        auto const index = static_cast<std::size_t>(data);
        return mutexes[index < mutexes.size() ? index : 0];
    }

    HttpClientOptions options;
    std::mutex share_mutex;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;
};

std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options)
{
    return HttpClient(std::make_shared<Impl>(std::move(options)));
}

HttpClient::HttpClient(HttpClientOptions options)
    : m_impl(std::make_shared<Impl>(std::move(options)))
{
}

std::string const& HttpClient::user_agent() const
{
    return m_impl->options.user_agent;
}

std::chrono::milliseconds HttpClient::timeout() const
{
    return m_impl->options.timeout;
}

HttpResult HttpClient::get(std::string url) const
{
    HttpRequest request;
    request.url = std::move(url);
    return send(request);
}

static std::string routed_request_url(HttpClientOptions const& options, std::string const& url)
{
    for (auto const& o : options.origin_overrides) {
        if (!url.starts_with(o.from))
            continue;
        auto const rest = std::string_view(url).substr(o.from.size());
        if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
            return o.to + std::string(rest);
    }
    return url;
}

Result<void> HttpClient::ready() const
{
    QV_TRY(m_impl->shared_state());
    return {};
}

HttpResult HttpClient::send(HttpRequest const& request) const
{
    auto const& options = m_impl->options;
    auto const share = m_impl->shared_state();
    if (!share)
        return std::unexpected(HttpError { HttpErrorKind::Other, share.error(), request.url });
    auto const& api = curl_api();
    std::unique_ptr<CURL, EasyDeleter> const easy(api.curl_easy_init());
    if (!easy)
        return std::unexpected(HttpError { HttpErrorKind::Other, "could not start a request", request.url });

    Transfer transfer;
    transfer.request = &request;
    transfer.easy = easy.get();
    std::array<char, CURL_ERROR_SIZE> error_text {};

    auto* const e = easy.get();
    auto const timeout = request.timeout.value_or(options.timeout);
    auto const url = routed_request_url(options, request.url);
    api.curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    api.curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text.data());
    api.curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    api.curl_easy_setopt(e, CURLOPT_SHARE, *share);
    api.curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    api.curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    api.curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
        request.redirect_schemes == RedirectSchemes::HttpsOnly ? "https" : kAllowedProtocols);
    api.curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.redirects == FollowRedirects::Yes ? 1L : 0L);
    api.curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    api.curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // curl reads a limit of 0 as none; the connect limit then holds alone.
    auto const connect_timeout
        = timeout == kNoHttpTimeout ? options.connect_timeout : std::min(timeout, options.connect_timeout);
    api.curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    auto const low_speed = request.low_speed.value_or(LowSpeedLimit { options.low_speed_bytes, options.low_speed_window });
    if (low_speed.bytes > 0) {
        api.curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(low_speed.bytes));
        api.curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed.window.count()));
    }
    if (request.decoding == ContentDecoding::On) {
        // An empty list offers every encoding curl can decode.
        api.curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    } else {
        api.curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }

    // curl sends a request again when a reused connection closes before any
    // answer; the server may have acted on the first one. A request that is
    // not idempotent therefore goes out once, on a connection of its own.
    static constexpr std::string_view kIdempotent[] = { "GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE" };
    if (std::ranges::find(kIdempotent, std::string_view(request.method)) == std::end(kIdempotent))
        api.curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    if (request.method == "HEAD") {
        api.curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        api.curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else if (request.method != "GET") {
        api.curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    std::vector<PartReader> part_readers;
    std::unique_ptr<curl_mime, MimeDeleter> form;
    if (request.form) {
        form = build_form(e, *request.form, part_readers, transfer);
        if (!form)
            return std::unexpected(HttpError { HttpErrorKind::Other, "could not build the multipart form", request.url });
        api.curl_easy_setopt(e, CURLOPT_MIMEPOST, form.get());
    } else if (request.body) {
        api.curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        api.curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
        if (request.method == "GET")
            api.curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
    } else if (request.method == "POST") {
        api.curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        api.curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto add_header = [&api, &header_list](std::string const& line) {
        auto* extended = api.curl_slist_append(header_list.get(), line.c_str());
        if (extended) {
            (void)header_list.release();
            header_list.reset(extended);
        }
    };
    // Without this curl waits for a "100 Continue" before sending a large body.
    add_header("Expect:");
    // A line "Name:" with nothing after it removes curl's own header of that name.
    bool const typed = std::ranges::any_of(
        request.headers, [](HttpHeader const& h) { return text::equal_ignoring_ascii_case(h.name, "Content-Type"); });
    if (request.untyped_body == UntypedBody::Untyped && !typed)
        add_header("Content-Type:");
    for (auto const& h : request.headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    api.curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

    api.curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
    api.curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    api.curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_bytes);
    api.curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    if (request.receive_buffer_bytes)
        api.curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(*request.receive_buffer_bytes));
    if (request.on_connected) {
        api.curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connection_ready);
        api.curl_easy_setopt(e, CURLOPT_PREREQDATA, &transfer);
    }
    if (request.cancel) {
        api.curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        api.curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
        api.curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    }

    auto const code = run_curl_transfer(e, request.cancel);
    if (code == CURLE_OK && deliver_head(transfer))
        return std::move(transfer.response);

    HttpError error;
    error.url = request.url;
    error.status = transfer.final_head_status;
    if (transfer.stopped_because) {
        error.kind = *transfer.stopped_because;
        error.message = transfer.stop_text ? *transfer.stop_text : stop_message(error.kind, request);
        return std::unexpected(std::move(error));
    }
    error.kind = kind_of(code);
    error.message = error_text[0] != '\0' ? std::string(error_text.data()) : std::string(api.curl_easy_strerror(code));
    if (error.kind == HttpErrorKind::Cancelled)
        error.message = "request cancelled";
    return std::unexpected(std::move(error));
}

std::string contact_user_agent(std::optional<std::string_view> contact_email)
{
    if (!contact_email)
        return std::string(kDefaultUserAgent);
    auto const email = trim_unicode_white_space(*contact_email);
    if (email.empty())
        return std::string(kDefaultUserAgent);
    return "orvantis/1.0 (mailto:" + std::string(email) + ")";
}

HttpClient shared_http_client(std::optional<std::string_view> contact_email, std::chrono::milliseconds timeout)
{
    HttpClientOptions options;
    options.user_agent = contact_user_agent(contact_email);
    options.timeout = timeout;
    return HttpClient(std::move(options));
}

} // namespace quorval::net
