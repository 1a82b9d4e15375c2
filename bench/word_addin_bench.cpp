// The Word add-in's routes over loopback HTTP, as the add-in calls them, on a
// library of 10,000 papers built once in a temporary folder (index rows and a
// folder with a metadata.yaml per paper): GET /word/v1/search for a two-word
// query and for the empty query (the newest imports), each result with the
// citation item read from its folder; and POST /word/v1/render of a document
// of 200 clusters citing 150 of the library's papers in "apa", first with the
// library lookup, then with the items sent back in the body as the add-in
// does once it holds them. Prints the median and 95th percentile per request.
//
// QV_BENCH_PAPERS sets another paper count; QV_BENCH_ROUNDS the requests per
// figure (default 200 for searches, 30 for renders).
#include "citations/render.h"
#include "commands/integration/word_addin_api.h"
#include "commands/integration/word_addin_host.h"
#include "db/index_db.h"
#include "db/papers.h"
#include "server/http_router.h"
#include "server/local_server.h"

#include "loopback_http.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Supplies the library folder and nothing else. The pairing, opening and saving calls do nothing,
// and saving reports success, so the routes can run without the application around them.
class BenchHost final : public WordAddinHost {
public:
    explicit BenchHost(std::string root)
        : m_root(std::move(root))
    {
    }
    std::optional<std::string> library_root() override { return m_root; }
    void pair_requested(PendingPairingInfo const&) override { }
    void pair_closed(std::string const&) override { }
    void open_paper(std::string const&) override { }
    Result<void> save_settings(settings::WordAddinSettings const&) override { return {}; }

private:
    std::string m_root;
};

// Unset or empty gives the fallback. Anything else is raised to at least 1: "0", "-5" and "abc"
// all become 1. report() relies on this, as it indexes into its list of times.
int env_int(char const* name, int fallback)
{
    char const* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::max(1, std::atoi(value)) : fallback;
}

// Holds "graph" and "neural", which the search query below draws on. With 24 words and 80 draws,
// an abstract contains "graph" in about 97 of 100 cases.
constexpr char const* kBenchWords[] = { "graph", "neural", "network", "learning", "attention", "kernel",
    "transformer", "sparse", "bayesian", "inference", "diffusion", "model", "robust", "optimal", "transport",
    "language", "vision", "reinforcement", "policy", "gradient", "causal", "contrastive", "federated", "quantum" };

// Draws with repetition and puts a space before each word but the first. The text depends on the
// state of the generator, so the order of the calls decides which paper gets which words.
std::string bench_words(std::mt19937_64& random, int count)
{
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kBenchWords) - 1);
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i > 0 ? " " : "") + std::string(kBenchWords[pick(random)]);
    return out;
}

// Pads to five digits: 7 gives paper-00007. The six characters before the number matter to the SQL
// in build_library, which cuts them off by position.
std::string paper_id(int i) { return fmt::format("paper-{:05}", i); }

// Writes the folders first and the index rows afterwards, from the same records, so that both
// describe the same papers. Any failure ends the process, since figures from a partial library
// would mean nothing.
void build_library(fs::path const& root, int papers)
{
    auto const started = std::chrono::steady_clock::now();
    auto opened = db::open_index_db(root);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
        std::exit(1);
    }
    auto& index = **opened;
    // The fixed seed gives the same titles and abstracts on each run with the same standard
    // library, so figures from two runs can be compared.
    std::mt19937_64 random(20261218);
    std::vector<db::PaperIndexRecord> records;
    for (int i = 0; i < papers; ++i) {
        db::PaperIndexRecord record;
        record.id = paper_id(i);
        auto const folder = root / record.id;
        record.folder_path = folder.string();
        record.title = bench_words(random, 6);
        record.abstract = bench_words(random, 80);
        // Runs from 1995 to 2024 and starts again: paper 31 gets 1996.
        record.year = 1995 + i % 30;
        record.venue = i % 3 == 0 ? std::optional<std::string>("NeurIPS") : std::nullopt;
        // The two cycles have no common factor, so a pair of authors first repeats after 700 * 311
        // = 217,700 papers.
        record.author_names = { fmt::format("Author{}, Ann", i % 700), fmt::format("Writer{}, Bo", i % 311) };
        fs::create_directories(folder);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the next folder begins. The values are plain words and digits, so the quotes around them
        // need no escaping.
        std::ofstream(folder / "metadata.yaml") << "title: \"" << *record.title << "\"\nauthors:\n  - \""
                                                << record.author_names[0] << "\"\n  - \"" << record.author_names[1]
                                                << "\"\npublished: \"" << *record.year << "-05-01\"\narxiv_id: \""
                                                << fmt::format("2301.{:05}", i) << "\"\n";
        records.push_back(std::move(record));
    }
    // The rows are written within a single call on the index, and the first one that fails ends
    // the loop and comes back in done. They share one import time, which the update below
    // replaces.
    auto done = index.call([&](db::Connection& c) -> db::IndexResult<void> {
        for (auto const& record : records)
            QV_TRY(db::upsert_paper_rows(c, record, 1'700'000'000'000 + records.size()));
        return {};
    });
    if (!done) {
        std::fprintf(stderr, "insert: %s\n", done.error().text().c_str());
        std::exit(1);
    }
    // Distinct import times, so the newest-first listing has an order to keep.
    auto stamped = index.call([](db::Connection& c) {
        // SQLite counts characters from 1, so substr(id, 7) skips "paper-". For paper-00042 it
        // leaves 00042, cast to 42, and the stamp becomes 1700000000042. Higher numbers are
        // therefore newer.
        return c.exec("UPDATE papers SET imported_at = 1700000000000 + CAST(substr(id, 7) AS INTEGER)");
    });
    if (!stamped) {
        std::fprintf(stderr, "stamp: %s\n", stamped.error().text().c_str());
        std::exit(1);
    }
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "built %d papers in %.1f s under %s\n", papers, seconds, root.c_str());
}

// Times whole calls of request, including any parsing and checking it does itself. rounds must be
// at least 1.
void report(char const* name, int rounds, std::function<void()> const& request)
{
    request(); // warm: the index pages and the styles are loaded once
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        auto const started = std::chrono::steady_clock::now();
        request();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(ms.begin(), ms.end());
    // Takes a measured value without interpolating. With 30 rounds the median is index 15 of the
    // sorted times and the 95th percentile index 28, from 28.5 cut down. The clamp keeps the index
    // inside the list.
    auto const at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("%-52s median %8.2f ms   p95 %8.2f ms   (%d requests)\n", name, at(0.5), at(0.95), rounds);
}

} // namespace

int main()
{
    int const papers = env_int("QV_BENCH_PAPERS", 10'000);
    std::string pattern = (fs::temp_directory_path() / "quorval-word-bench-XXXXXX").string();
    // Replaces the X characters in the string itself, so pattern holds the real folder name from
    // here on and root must be made after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path const root = pattern;
    build_library(root, papers);

    auto state = std::make_shared<WordApiState>();
    state->host = std::make_shared<BenchHost>(root.string());
    // No port is chosen here; the one in use is read back from the server for the base address.
    auto bound = http::LocalServer::bind({}, word_addin_data_routes(state));
    if (!bound) {
        std::fprintf(stderr, "%s\n", bound.error().c_str());
        return 1;
    }
    auto& server = **bound;
    // serve() occupies its own thread while main sends the requests. The lambda refers to the
    // server held in bound, which outlives the thread because main joins it before returning.
    std::thread serving([&server] { (void)server.serve(); });
    auto const base = "http://127.0.0.1:" + std::to_string(server.port());

    // Ends the run on any status but 200, with at most 300 characters of the body. The parse is
    // part of the timed request wherever report() calls this.
    auto const expect_ok = [](test::HttpReply const& reply, char const* what) {
        if (reply.status != 200) {
            std::fprintf(stderr, "%s: %ld %s %s\n", what, reply.status, reply.error.c_str(),
                reply.body.substr(0, 300).c_str());
            std::exit(1);
        }
        return nlohmann::json::parse(reply.body);
    };

    int const search_rounds = env_int("QV_BENCH_ROUNDS", 200);
    // Already in URL form: the plus stands for a space, and "neur" is the start of a word. The
    // empty query leaves out the parameter altogether, so its address ends in /search.
    for (auto const* query : { "graph+neur", "" }) {
        auto const url = base + "/word/v1/search" + (*query != '\0' ? std::string("?q=") + query : std::string());
        // An extra untimed request, needed for the result count in the label.
        auto const first = expect_ok(test::http_request("GET", url), "search");
        auto const name = fmt::format("search \"{}\" ({} results)", query, first["results"].size());
        report(name.c_str(), search_rounds, [&] { expect_ok(test::http_request("GET", url), "search"); });
    }
    {
        auto const url = base + "/word/v1/search?q=graph+neur&limit=50";
        auto const first = expect_ok(test::http_request("GET", url), "search");
        auto const name = fmt::format("search \"graph neur\" limit=50 ({} results)", first["results"].size());
        report(name.c_str(), search_rounds, [&] { expect_ok(test::http_request("GET", url), "search"); });
    }

    // 200 clusters over 150 papers: one to three works each, some cited again.
    nlohmann::json clusters = nlohmann::json::array();
    std::mt19937_64 random(7);
    for (int c = 0; c < 200; ++c) {
        nlohmann::json items = nlohmann::json::array();
        int const count = 1 + c % 3;
        for (int k = 0; k < count; ++k) {
            // The first item of clusters 0 to 149 is the work of the same number, so each of the
            // 150 is cited at least once. The rest are drawn at random and may repeat. The counts
            // 1, 2, 3 in turn make 399 citations.
            int const work = c < 150 && k == 0 ? c : static_cast<int>(random() % 150);
            // Spreads the works over the library: with 10,000 papers the step is 66, so work 149
            // is paper-09834. The works are distinct from 150 papers upwards.
            nlohmann::json cite = { { "id", paper_id(work * (papers / 150)) } };
            // In every fifth cluster all items carry a locator: cluster 5 gives "15".
            if (c % 5 == 0)
                cite["locator"] = std::to_string(10 + c);
            items.push_back(std::move(cite));
        }
        clusters.push_back({ { "id", fmt::format("cluster-{}", c) }, { "items", std::move(items) } });
    }
    nlohmann::json document = { { "style", { { "id", "apa" } } }, { "clusters", clusters } };
    // Serialised once, ahead of the timing, so building the body isn't counted.
    std::string const from_library = document.dump();
    auto const rendered = expect_ok(test::http_post_json(base + "/word/v1/render", from_library), "render");
    int const render_rounds = env_int("QV_BENCH_ROUNDS", 30);
    auto const library_name = fmt::format("render apa, 200 clusters, {} library items", rendered["items"].size());
    report(library_name.c_str(), render_rounds,
        [&] { expect_ok(test::http_post_json(base + "/word/v1/render", from_library), "render"); });

    // The add-in sends back the items it was given; the library still wins.
    document["items"] = rendered["items"];
    std::string const with_items = document.dump();
    report("render apa, 200 clusters, items in the body too", render_rounds,
        [&] { expect_ok(test::http_post_json(base + "/word/v1/render", with_items), "render"); });

    // Where a render's time goes: the library lookup (index rows and folder
    // reads) and the processor, called directly without HTTP.
    std::vector<std::string> cited;
    // Ids the library didn't have are put back beside the found ones, so the direct lookup is
    // asked for everything the render had to look for.
    for (auto const& id : rendered["notInLibrary"])
        cited.push_back(id);
    for (auto const& item : rendered["items"])
        cited.push_back(item["id"]);
    report("  of which load_citation_items (150 ids)", render_rounds, [&] {
        if (!load_citation_items(root, cited))
            std::exit(1);
    });
    std::vector<citations::Cluster> direct_clusters;
    // Converts the JSON to the renderer's own types once, untimed. An item without a locator gets
    // an empty one.
    for (auto const& c : clusters) {
        citations::Cluster made { .id = c["id"] };
        for (auto const& cite : c["items"])
            made.items.push_back(citations::CiteItem { .id = cite["id"], .locator = cite.value("locator", std::string()) });
        direct_clusters.push_back(std::move(made));
    }
    std::vector<nlohmann::json> direct_items(rendered["items"].begin(), rendered["items"].end());
    // The items are already in memory, so this figure leaves out the library lookup measured just
    // before.
    report("  of which render_citations", render_rounds, [&] {
        if (!citations::render_citations(citations::StyleSource { .id = "apa" }, std::nullopt, direct_clusters,
                direct_items))
            std::exit(1);
    });

    // The order matters: join() would wait on a server still running, and the folder is removed
    // once no request can read from it. A failed removal is ignored and doesn't change the exit
    // code.
    server.stop();
    serving.join();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
