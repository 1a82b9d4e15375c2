// Real HTTP requests to a loopback server, through libcurl, for tests that
// speak to the program's listeners as a browser or an add-in would.
//
//     auto reply = test::http_request("GET", "http://127.0.0.1:53117/status",
//                                     { "x-quorval-extension: chrome/0.3.0" });
//     EXPECT_EQ(reply.status, 200);
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

namespace quorval::test {

struct HttpReply {
    long status = 0; ///< 0 when no answer came (the error says why).
    std::vector<std::pair<std::string, std::string>> headers; ///< Names in lower case.
    std::string body;
    std::string error;

    [[nodiscard]] std::string header(std::string const& name) const
    {
        for (auto const& [key, value] : headers) {
            if (key == name)
                return value;
        }
        return {};
    }
    [[nodiscard]] bool has_header(std::string const& name) const
    {
        for (auto const& [key, value] : headers) {
            if (key == name)
                return true;
        }
        return false;
    }
};

namespace loopback_http_detail {

inline std::size_t on_body(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

inline std::size_t on_header(char* data, std::size_t size, std::size_t count, void* target)
{
    std::string line(data, size * count);
    auto const colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.erase(value.begin());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        static_cast<std::vector<std::pair<std::string, std::string>>*>(target)->emplace_back(std::move(name),
            std::move(value));
    } else if (line.starts_with("HTTP/")) {
        // A new status line (after a 100 Continue): only the last answer's headers count.
        static_cast<std::vector<std::pair<std::string, std::string>>*>(target)->clear();
    }
    return size * count;
}

} // namespace loopback_http_detail

/// Sends one request and waits for its answer, at most `timeout_ms`. Each
/// header is "Name: value"; "Name:" removes one curl would send itself.
inline HttpReply http_request(std::string const& method, std::string const& url,
    std::vector<std::string> const& headers = {}, std::string const* body = nullptr, long timeout_ms = 20000)
{
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    curl_slist* list = nullptr;
    for (auto const& header : headers)
        list = curl_slist_append(list, header.c_str());
    // A body of more than 1 KiB would make curl wait for "100 Continue".
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, loopback_http_detail::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, loopback_http_detail::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    auto const code = curl_easy_perform(curl);
    if (code == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    else
        reply.error = curl_easy_strerror(code);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

/// A JSON POST.
inline HttpReply http_post_json(std::string const& url, std::string const& body,
    std::vector<std::string> headers = {})
{
    headers.push_back("Content-Type: application/json");
    return http_request("POST", url, headers, &body);
}

} // namespace quorval::test
