// The two schemes the shell serves to its web views: the packed front end on
// "quorval://localhost", and the calls of pages on "quorval-ipc://localhost/<command>".
//
// A call is an HTTP POST whose body is the JSON arguments (as text/plain, so
// an ordinary call needs no CORS preflight) or raw bytes (as
// application/octet-stream, with the command's own headers). Everything that
// says who is calling comes from WebKit, never from the page: the labels from
// the web view the request belongs to, the origin from the Origin header that
// WebKit sets and a page cannot. The origin is checked before anything else.
#include "shell/gtk/gtk_internal.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <fmt/format.h>

#include "base/text.h"
#include "shell/gtk/app_assets.h"
#include "shell/memory_shell.h"

namespace quorval::shell::gtk {

static Headers request_headers(WebKitURISchemeRequest* request)
{
    Headers headers;
    auto* soup_headers = webkit_uri_scheme_request_get_http_headers(request);
    if (soup_headers == nullptr)
        return headers;
    soup_message_headers_foreach(
        soup_headers,
        [](char const* name, char const* value, gpointer data) {
            static_cast<Headers*>(data)->emplace_back(text::ascii_lower(name), value);
        },
        &headers);
    return headers;
}

static std::string header_value(Headers const& headers, std::string_view name)
{
    for (auto const& [key, value] : headers) {
        if (key == name)
            return value;
    }
    return {};
}

static std::string read_body(WebKitURISchemeRequest* request)
{
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr)
        return body;
    char buffer[16 * 1024];
    for (;;) {
        gssize const read = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (read <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(read));
    }
    g_object_unref(stream);
    return body;
}

static std::string percent_decoded(std::string_view text)
{
    char* decoded = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
    if (decoded == nullptr)
        return std::string(text);
    std::string out = decoded;
    g_free(decoded);
    return out;
}

static std::string_view reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
    }
}

struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

static void finish(WebKitURISchemeRequest* request, Answer answer)
{
    auto* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
        std::string(reason_phrase(answer.status)).c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The type goes into the headers as well, or a fetch in the page sees none.
    if (!answer.content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
        soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    }
    for (auto const& [name, value] : answer.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Only the application's own origin may read answers; any other page gets
// its refusal without the header that would let it see the text.
static void add_cors(Answer& answer, std::string const& cors_origin)
{
    if (cors_origin.empty())
        return;
    answer.headers.emplace_back("Access-Control-Allow-Origin", cors_origin);
    answer.headers.emplace_back("Vary", "Origin");
}

static void finish_json(WebKitURISchemeRequest* request, bool ok, Json const& value, std::string const& cors_origin)
{
    Answer answer;
    answer.status = ok ? 200 : 400;
    if (value.is_binary()) {
        // Commands that answer a file's bytes answer them raw, not as JSON.
        auto const& bytes = value.get_binary();
        answer.content_type = "application/octet-stream";
        answer.body.assign(bytes.begin(), bytes.end());
    } else {
        answer.content_type = "application/json";
        answer.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    answer.headers.emplace_back("Cache-Control", "no-store");
    add_cors(answer, cors_origin);
    finish(request, std::move(answer));
}

// What an embedded view's page gets for any call, the dispatcher's own words.
static constexpr std::string_view kEmbeddedViewRefusal = "app commands aren't available in embedded webviews";

void ShellCore::handle_ipc(WebKitURISchemeRequest* request)
{
    auto const headers = request_headers(request);
    auto const origin = header_value(headers, "origin");
    bool const own_page = is_own_origin(origin);
    std::string const cors_origin = own_page ? origin : std::string();

    // An embedded view shows outside pages and has no bridge; whatever it
    // sends here, even from the application's own origin, is refused before
    // its command or body is looked at.
    if (GtkEmbeddedView::is_embedded(webkit_uri_scheme_request_get_web_view(request))) {
        finish_json(request, false, Json(std::string(kEmbeddedViewRefusal)), cors_origin);
        return;
    }
    char const* method_text = webkit_uri_scheme_request_get_http_method(request);
    std::string const method = method_text != nullptr ? method_text : "GET";

    if (method == "OPTIONS") {
        // The preflight of a raw-body call with its own headers.
        Answer answer;
        answer.status = own_page ? 204 : 403;
        add_cors(answer, cors_origin);
        if (own_page) {
            auto requested = header_value(headers, "access-control-request-headers");
            answer.headers.emplace_back("Access-Control-Allow-Methods", "POST");
            answer.headers.emplace_back("Access-Control-Allow-Headers", requested.empty() ? "Content-Type" : requested);
            answer.headers.emplace_back("Access-Control-Max-Age", "600");
        }
        finish(request, std::move(answer));
        return;
    }

    char const* path = webkit_uri_scheme_request_get_path(request);
    std::string_view command_path = path != nullptr ? path : "";
    while (command_path.starts_with('/'))
        command_path.remove_prefix(1);
    std::string const command = percent_decoded(command_path);

    if (method != "POST") {
        finish_json(request, false, Json(fmt::format("Command {} must be sent as POST", command)), cors_origin);
        return;
    }

    auto* webview = webkit_uri_scheme_request_get_web_view(request);
    std::string const label = label_of(webview);
    // The origin and the grants decide first; nothing of the request is read
    // for a call that may not be made.
    if (label.empty() || !allows(command, label, label, own_page, origin)) {
        finish_json(request, false, Json(acl_refusal(command)), cors_origin);
        return;
    }

    IpcRequest call;
    call.webview_label = label;
    call.window_label = label;
    call.origin = origin;
    call.command = command;
    auto const body = read_body(request);
    if (header_value(headers, "content-type").starts_with("application/octet-stream")) {
        call.payload = Bytes(body.begin(), body.end());
    } else {
        Json arguments = body.empty() ? Json::object() : Json::parse(body, nullptr, false);
        if (arguments.is_discarded()) {
            finish_json(request, false, Json(fmt::format("Command {} was sent arguments that are not JSON", command)),
                cors_origin);
            return;
        }
        call.payload = std::move(arguments);
    }
    call.headers = headers;

    // The request stays alive until the answer, which may come from any thread
    // and always goes back through the loop.
    g_object_ref(request);
    call.responder = Responder([this, request, cors_origin](bool ok, Json value) {
        auto answer = [request, cors_origin, ok, value = std::move(value)] {
            finish_json(request, ok, value, cors_origin);
            g_object_unref(request);
        };
        if (on_loop_thread())
            answer();
        else
            post(std::move(answer));
    });

    if (command.starts_with("plugin:")) {
        handle_facility_command(std::move(call));
        return;
    }
    auto responder = call.responder;
    bool const handled = m_handlers.invoke && m_handlers.invoke(m_shell, std::move(call));
    if (!handled)
        responder.reject(Json(fmt::format("Command {} not found", command)));
}

void ShellCore::handle_app_asset(WebKitURISchemeRequest* request)
{
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = uri != nullptr ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    bool const local = parsed != nullptr && g_uri_get_host(parsed) != nullptr
        && std::string_view(g_uri_get_host(parsed)) == "localhost";
    std::string const path = parsed != nullptr ? g_uri_get_path(parsed) : "";
    if (parsed != nullptr)
        g_uri_unref(parsed);

    auto const key = asset_key_for_path(path);
    auto const* asset = local ? m_context.assets.find(key) : nullptr;
    Answer answer;
    if (asset == nullptr) {
        answer.status = 404;
        answer.content_type = "text/plain; charset=utf-8";
        answer.body = fmt::format("{} was not found", key);
        finish(request, std::move(answer));
        return;
    }
    auto bytes = unpack_asset(*asset);
    if (!bytes.has_value()) {
        answer.status = 500;
        answer.content_type = "text/plain; charset=utf-8";
        answer.body = fmt::format("{}: {}", key, bytes.error());
        finish(request, std::move(answer));
        return;
    }
    answer.content_type = std::string(mime_type_for(key));
    answer.body = std::move(bytes).value();
    finish(request, std::move(answer));
}

void register_schemes(ShellCore& core, WebKitWebContext* context)
{
    webkit_web_context_register_uri_scheme(
        context, std::string(kAppScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<ShellCore*>(data)->handle_app_asset(request); },
        &core, nullptr);
    webkit_web_context_register_uri_scheme(
        context, std::string(kIpcScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<ShellCore*>(data)->handle_ipc(request); },
        &core, nullptr);
    // Both count as secure origins (no mixed-content blocking, secure-context
    // APIs in the pages), and the IPC scheme takes cross-origin fetches so the
    // Origin header reaches the handler.
    auto* security = webkit_web_context_get_security_manager(context);
    for (auto scheme : { kAppScheme, kIpcScheme }) {
        std::string const name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
}

} // namespace quorval::shell::gtk
