// Web shares, each against its floor in the same run:
// - web_share_derive_keys at 600000 iterations through the dispatcher against
//   OpenSSL's PKCS5_PBKDF2_HMAC and two HKDF derivations called directly
//   (aim at most 1.05 times), with Node's pbkdf2Sync as a reference figure;
// - web_share_upload_file of a 100 MiB file to a loopback share service
//   against libcurl posting the same bytes as 1 MiB multipart chunks on one
//   kept-alive connection (aim at least 0.8 times its throughput) and on a
//   fresh connection each, as the program's client sends a POST; the upload's peak
//   memory: the process's resident high-water mark (VmHWM, reset through
//   /proc/self/clear_refs before the call) less what was resident before it
//   (aim at most 2.2 times the file).
// Each comparison is a warm-up pair, then alternating pairs (five for the
// derivation, three for each upload floor), with the medians and the per-pair
// ratios.
#include "app_services.h"
#include "base/runtime.h"
#include "bench_timing.h"
#include "base/base64.h"
#include "command_areas.h"
#include "commands/web/web_share.h"
#include "commands/web/share_transfer.h"
#include "dispatch/dispatcher.h"
#include "pairs.h"
#include "platform/credential_store.h"
#include "shell/memory_shell.h"

#include <curl/curl.h>
#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileSize = 100u << 20;
constexpr std::size_t kChunk = 1u << 20;

std::pair<bool, Json> bench_call(Dispatcher& dispatcher, shell::MemoryShell& app, std::string const& command, Json args)
{
    std::promise<std::pair<bool, Json>> answered;
    auto answer = answered.get_future();
    shell::IpcRequest request;
    request.webview_label = "main";
    request.window_label = "main";
    request.command = command;
    request.payload = std::move(args);
    request.responder = shell::Responder(
        [&answered](bool ok, Json value) { answered.set_value({ ok, std::move(value) }); });
    dispatcher.invoke(app, std::move(request));
    return answer.get();
}

// The floor of the derivation: the same three steps straight on OpenSSL.
bool openssl_derive(std::string const& password, unsigned char const* salt, int iterations)
{
    unsigned char master[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, 16, iterations, EVP_sha256(),
            sizeof master, master)
        != 1)
        return false;
    for (char const* info : { "quorval web share encryption v1", "quorval web share access v1" }) {
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, master, sizeof master),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), 16),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), std::strlen(info)),
            OSSL_PARAM_construct_end(),
        };
        unsigned char key[32];
        bool const ok = EVP_KDF_derive(context, key, sizeof key, params) == 1;
        EVP_KDF_CTX_free(context);
        EVP_KDF_free(kdf);
        if (!ok)
            return false;
    }
    return true;
}

long status_kib(char const* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field))
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return -1;
}

void reset_peak_rss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::size_t bench_discard(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

// The floor of the upload: the file's bytes, already in memory, posted as
// 1 MiB multipart chunks with libcurl, on one kept-alive connection or on a
// fresh connection each (as the program's client sends every POST, which it
// never repeats on a reused connection that closed).
bool curl_chunks(std::string const& url, std::string const& bytes, bool fresh_connections)
{
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh_connections ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, fresh_connections ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, bench_discard);
    bool ok = true;
    std::string const boundary = "bench-boundary-7d1f0c";
    std::string const header = "Content-Type: multipart/form-data; boundary=" + boundary;
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    headers = curl_slist_append(headers, "Authorization: Bearer tok");
    // No "Expect: 100-continue" round trip before each body, as the
    // program's own client sends none either.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    for (std::size_t offset = 0; offset < bytes.size() && ok; offset += kChunk) {
        std::string form = "--" + boundary
            + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\nContent-Type: "
              "application/octet-stream\r\n\r\n";
        form.append(bytes, offset, kChunk);
        form += "\r\n--" + boundary + "--\r\n";
        auto const target = url + "/chunks/bench?offset=" + std::to_string(offset);
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
        long status = 0;
        ok = curl_easy_perform(curl) == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK
            && status == 200;
    }
    curl_easy_setopt(curl, CURLOPT_URL, (url + "?upload=bench").c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t { 0 });
    ok = ok && curl_easy_perform(curl) == CURLE_OK;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ok;
}

} // namespace

int main()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto const folder = fs::temp_directory_path() / "quorval-web-share-bench";
    fs::create_directories(folder);
    auto const file = folder / "paper.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(kChunk, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131 + 7);
        for (std::size_t i = 0; i < kFileSize / kChunk; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }

    // The share service: takes every POST below /s and answers 200.
    httplib::Server server;
    server.Post(R"(/s.*)", [](httplib::Request const&, httplib::Response& response) {
        response.set_content(R"({"ok":true})", "application/json");
    });
    // Without it the answer's header and body wait on the client's delayed
    // acknowledgement on a kept-alive connection, which would slow the floor.
    server.set_tcp_nodelay(true);
    int const port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&server] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto const url = "http://127.0.0.1:" + std::to_string(port) + "/s/files";

    int status = 0;
    {
        shell::MemoryShell app;
        rt::Runtime runtime(rt::Runtime::Options { .workers = 2 });
        Dispatcher dispatcher(runtime);
        auto const areas = register_all_commands(
            dispatcher, make_app_services(runtime, std::make_shared<platform::MemoryCredentialStore>()));

        bench::print_load_average("web_share_bench");
        std::string keys_reply;
        unsigned char salt[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
        auto const ours_derive = [&] {
            bench::Stopwatch const watch;
            auto const [ok, keys] = bench_call(dispatcher, app, "web_share_derive_keys",
                Json { { "password", "correct horse battery" }, { "iterations", 600000 } });
            double const took = watch.ms();
            if (!ok) {
                std::fprintf(stderr, "web_share_derive_keys failed: %s\n", keys.dump().c_str());
                status = 1;
                return took;
            }
            keys_reply = keys["encKey"].get<std::string>();
            return took;
        };
        auto const openssl_floor = [&] {
            bench::Stopwatch const watch;
            if (!openssl_derive("correct horse battery", salt, 600000))
                status = 1;
            return watch.ms();
        };
        auto const derivations = bench::run_timed_pairs(1, 5, ours_derive, openssl_floor);
        std::printf("web_share_derive_keys at 600000 iterations:\n");
        bench::print_pairs("web_share_derive_keys / PBKDF2 + 2 HKDF on OpenSSL", "derive_keys", "OpenSSL", derivations,
            1.05);
        std::fflush(stdout);
        if (std::system("node -e \"const c=require('crypto');const t=process.hrtime.bigint();"
                        "c.pbkdf2Sync('correct horse battery',Buffer.alloc(16,1),600000,32,'sha256');"
                        "console.log('node pbkdf2Sync at 600000 iterations (reference): '+"
                        "(Number(process.hrtime.bigint()-t)/1e6).toFixed(1)+' ms')\"")
            != 0)
            std::printf("node is not installed: no reference figure\n");

        std::vector<double> peak_ratio;
        Json const args { { "args",
            { { "url", url }, { "source", { { "path", file.string() } } }, { "encKey", keys_reply }, { "token", "tok" },
                { "fileId", "paper.bin" } } } };
        auto const file_bytes = [&] {
            std::ifstream in(file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        if (status == 0) {
            // Where the time goes that the floor does not spend: sealing.
            auto const bytes = file_bytes();
            auto const key = decode_base64url_unpadded(keys_reply).value();
            // With the room the command's file reader leaves, so the figure
            // is the cipher's and not a reallocation's.
            std::string plain;
            plain.reserve(bytes.size() + 28);
            plain = bytes;
            bench::Stopwatch watch;
            auto const sealed = encrypt_web_share_file(key, std::move(plain), "paper.bin");
            std::printf("of which sealing 100 MiB with AES-256-GCM: %.0f ms\n", watch.ms());
            // And the transfer alone, of bytes already sealed and in memory as
            // the floor's are.
            WebClients web;
            auto const client = web.share_http_client();
            if (sealed && client) {
                watch.restart();
                auto const sent = upload_share_blob(*client, url, "tok", *sealed);
                std::printf("of which the transfer of the sealed bytes alone (upload_share_blob): %.0f ms%s\n",
                    watch.ms(), sent.ok ? "" : " (failed)");
            }
        }
        auto const ours_upload = [&] {
            if (status != 0)
                return 0.0;
            long const before = status_kib("VmRSS:");
            reset_peak_rss();
            bench::Stopwatch const watch;
            auto const [ok, reply] = bench_call(dispatcher, app, "web_share_upload_file", args);
            double const took = watch.ms();
            long const peak = status_kib("VmHWM:");
            if (!ok || !reply["ok"].get<bool>()) {
                std::fprintf(stderr, "web_share_upload_file failed: %s\n", reply.dump().c_str());
                status = 1;
                return took;
            }
            peak_ratio.push_back(static_cast<double>(peak - before) * 1024.0 / static_cast<double>(kFileSize));
            return took;
        };
        // The floor's bytes are read untimed, as the command's are not.
        auto const curl_side = [&](bool fresh) {
            if (status != 0)
                return 0.0;
            auto const bytes = file_bytes();
            bench::Stopwatch const watch;
            if (!curl_chunks(url, bytes, fresh))
                status = 1;
            return watch.ms();
        };
        auto const kept = bench::run_timed_pairs(1, 3, ours_upload, [&] { return curl_side(false); });
        auto const fresh = bench::run_timed_pairs(1, 3, ours_upload, [&] { return curl_side(true); });
        if (status == 0) {
            auto const mib_s = [](double ms) { return 100.0 / (ms / 1000.0); };
            double const upload = bench::median(kept.a_ms);
            double const curl = bench::median(kept.b_ms);
            double const curl_fresh = bench::median(fresh.b_ms);
            std::printf("web_share_upload_file of 100 MiB: %.0f ms (%.0f MiB/s); libcurl in 1 MiB chunks: %.0f ms "
                        "(%.0f MiB/s); a fresh connection each: %.0f ms (%.0f MiB/s)\n",
                upload, mib_s(upload), curl, mib_s(curl), curl_fresh, mib_s(curl_fresh));
            // Throughput, ours over the floor's: the inverse of the times' ratio.
            bench::print_ratios("web_share_upload_file / libcurl kept alive, throughput", kept.inverse_ratios(), 0.8,
                bench::AimIs::AtLeast);
            bench::print_ratios("web_share_upload_file / libcurl fresh connections, throughput", fresh.inverse_ratios());
            std::printf("upload peak memory above the resident set before it: %.2f times the file (aim at most 2.2)\n",
                bench::median(peak_ratio));
        }
    }
    server.stop();
    listener.join();
    fs::remove_all(folder);
    curl_global_cleanup();
    return status;
}
