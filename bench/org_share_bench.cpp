// Organisation shares at the size of a large blob, 1 GiB, from a warm page
// cache, each paired with its yardstick: a warm-up of both, then three pairs
// in alternating order, with the medians and the per-pair throughput ratios:
// - org_share_hash_files of the file against sha256sum of it; aim: at least
//   0.9 times sha256sum's throughput;
// - org_share_download_blob of it from a loopback server, hashed on the way,
//   against curl -o of the same address followed by sha256sum of the file;
//   aim: at least the throughput of the two.
#include "base/sha256.h"
#include "bench_timing.h"
#include "commands/web/org_share.h"
#include "pairs.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlobBytes = std::size_t { 1 } << 30;

// Serves the blob from memory on a loopback port until it goes; the thread it
// listens on is joined there.
class BlobServer {
public:
    explicit BlobServer(std::string const& bytes)
    {
        m_server.Get("/blob", [&bytes](httplib::Request const&, httplib::Response& response) {
            response.set_content_provider(bytes.size(), "application/octet-stream",
                [&bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(bytes.data() + offset, std::min<std::size_t>(length, 1 << 20));
                });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BlobServer()
    {
        m_server.stop();
        m_thread.join();
    }
    BlobServer(BlobServer const&) = delete;
    BlobServer& operator=(BlobServer const&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/blob"; }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

double run_shell(std::string const& command)
{
    quorval::bench::Stopwatch watch;
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return watch.ms();
}

} // namespace

int main()
{
    auto const folder = fs::temp_directory_path() / "quorval-org-share-bench";
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string bytes(kBlobBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto const source = folder / "blob.bin";
    std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto const expected = *quorval::sha256_hex(bytes);

    quorval::bench::print_load_average("org_share_bench");
    auto const ours_hash = [&] {
        quorval::bench::Stopwatch const watch;
        auto const rows = quorval::hash_share_files(folder, { "blob.bin" });
        double const took = watch.ms();
        if (!rows || rows->front().sha256 != expected) {
            std::fprintf(stderr, "hashing failed\n");
            std::exit(1);
        }
        return took;
    };
    auto const sha256sum = [&] { return run_shell("sha256sum '" + source.string() + "' > /dev/null"); };
    auto const hashes = quorval::bench::run_timed_pairs(1, 3, ours_hash, sha256sum);
    double const hash_ours = quorval::bench::median(hashes.a_ms);
    double const hash_theirs = quorval::bench::median(hashes.b_ms);
    std::printf("org_share_hash_files of 1 GiB: %.0f ms (%.0f MiB/s); sha256sum: %.0f ms (%.0f MiB/s)\n", hash_ours,
        1024 / hash_ours * 1000, hash_theirs, 1024 / hash_theirs * 1000);
    // Throughput, ours over the yardstick's: the inverse of the times' ratio.
    quorval::bench::print_ratios("org_share_hash_files / sha256sum, throughput", hashes.inverse_ratios(), 0.9,
        quorval::bench::AimIs::AtLeast);

    BlobServer server(bytes);
    auto const staging = folder / ".orvantis" / "incoming" / "ab";
    // The download opens its destination folder, which the share's listing
    // made before it, and makes only the folders below it.
    fs::create_directories(staging);
    quorval::WebClients clients;
    auto const ours_download = [&] {
        fs::remove(staging / "blob.bin");
        quorval::bench::Stopwatch const watch;
        quorval::OrgShareDownloadArgs const args { .url = server.url(), .token = "t", .destRoot = staging.string(),
            .path = "blob.bin", .sha256 = expected };
        auto const done = quorval::download_share_blob(clients, args);
        double const took = watch.ms();
        if (!done) {
            std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
            std::exit(1);
        }
        return took;
    };
    auto const curl = [&] {
        auto const copy = folder / "curl.bin";
        fs::remove(copy);
        return run_shell("curl -s -o '" + copy.string() + "' '" + server.url() + "' && sha256sum '" + copy.string()
            + "' > /dev/null");
    };
    auto const downloads = quorval::bench::run_timed_pairs(1, 3, ours_download, curl);
    double const download_ours = quorval::bench::median(downloads.a_ms);
    double const download_theirs = quorval::bench::median(downloads.b_ms);
    std::printf("org_share_download_blob of 1 GiB: %.0f ms (%.0f MiB/s); curl -o then sha256sum: %.0f ms "
                "(%.0f MiB/s)\n",
        download_ours, 1024 / download_ours * 1000, download_theirs, 1024 / download_theirs * 1000);
    quorval::bench::print_ratios("org_share_download_blob / curl -o + sha256sum, throughput",
        downloads.inverse_ratios(), 1.0, quorval::bench::AimIs::AtLeast);
    fs::remove_all(folder);
    return 0;
}
