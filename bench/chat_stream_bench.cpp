// The cost of the program's chat streaming and of its OpenRouter model list,
// each beside the least any program could do with the same bytes.
//
// 1. Chat stream. A loopback fake streams one OpenAI chat-completions answer:
//    N one-token chunks ("data: {…"choices":[{"delta":{"content":…}}]…}\n\n",
//    each its own HTTP chunk), then "data: [DONE]\n\n". Two clients read it:
//      turn  a whole ai::run_chat_turn (provider "openai", a key, baseUrl at
//            the fake): request body, libcurl through the program's client,
//            the UTF-8 decoder, the event reader, the chunk handler, the
//            stream message and a sink that counts and stamps each message;
//      bare  a plain libcurl easy transfer of the same answer whose write
//            callback only splits the bytes into lines and stamps each
//            "data:" line.
//    Each round runs both against the same fake, which stamps every chunk
//    just before writing it to the socket: the turn first in even rounds,
//    the bare transfer first in odd ones, since the one that runs second
//    in a round is the faster (its figures are printed by order too).
//
//    Flat out (the fake writes as fast as it can): the figure is the whole
//    time of each, from the request's start to the last event, and their
//    ratio. Per-event latencies of this run are mostly queueing (the fake is
//    far ahead of either reader, the socket buffer fills) and are not shown.
//    Beside them: how long the fake took to write the answer to each reader,
//    and the voluntary context switches of the process during each read.
//    The bare loop costs next to nothing per event, so it empties the socket
//    at once and sleeps in poll; each of the fake's writes then wakes it,
//    and those wake-ups slow the writer itself, so the bare loop's time is
//    the fake's writing time, and that is longer than under the turn, which
//    is always behind and reads what has piled up without sleeping. The turn
//    can therefore come out faster than its anchor flat out (0.56 x on an
//    idle machine); the paced and in-process figures are the ones that
//    compare the two readers' own costs.
//
//    Paced (the fake sleeps about 100 µs between chunks, so neither reader
//    falls behind): the latency of an event is the time from the fake's stamp
//    of its chunk to the turn's sink getting its "delta" message (turn) or to
//    the line split finding its line (bare). The added latency is the median
//    of the turn's latencies minus the median of the bare loop's.
//
//    In process: the same body fed in 16 KiB pieces (what libcurl hands on
//    from loopback) straight to the event reader with the OpenAI chunk
//    handler and the stream message, against a bare line split of the same
//    pieces: the CPU time per event of the program's own path, without any
//    socket.
//
// 2. Model list. A generated OpenRouter GET /models answer (M entries, about
//    1.5 MB: id, name, description, context_length, architecture with
//    input_modalities, pricing, top_provider, supported_parameters and the
//    other keys OpenRouter sends) through ai::read_model_list_answer (the
//    strict parse, the enrichment of each entry and the sort), against
//    nlohmann::json::parse of the same bytes.
//
// 3. Chunk reader. The chunks' JSON of part 1 in memory through the OpenAI
//    chunk handler and its messages, against simdjson's on-demand API
//    reading the same contents and sending the same messages (built with
//    libsimdjson-dev).
//
// Every figure is the median of R rounds; every ratio is given as the median
// and range of the per-round ratios, after the load average at the start.
//
//   chat_stream_bench [chunks=20000] [rounds=7] [paced_chunks=5000] [models=350]
#include "ai/chat_stream.h"
#include "ai/chat_turn.h"
#include "ai/model_lists.h"
#include "ai/openai_chat.h"
#include "base/clock.h"

#include "bench_timing.h"
#include "pairs.h"
#include "support/fake_http_server.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

#if QV_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
using namespace std::chrono_literals;

namespace {

using bench::Clock;
using bench::median;
using bench::ms_between;

constexpr std::string_view kCompletionsPath = "/v1/chat/completions";

[[noreturn]] void bench_fail(std::string const& what)
{
    std::fprintf(stderr, "chat_stream_bench: %s\n", what.c_str());
    std::exit(1);
}

// ---- The streamed answer ---------------------------------------------------

// The chunks a chat-completions server sends for a plain text answer, one
// token each, as OpenAI writes them ("usage" null under include_usage).
std::vector<std::string> answer_chunks(int tokens)
{
    static constexpr std::string_view kWords[]
        = { "the", " model", " reads", " a", " paper", " on", " gradient", " descent", ",", " café", "." };
    std::vector<std::string> chunks;
    chunks.reserve(static_cast<std::size_t>(tokens) + 1);
    for (int i = 0; i < tokens; ++i) {
        nlohmann::ordered_json chunk = {
            { "id", "chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT" },
            { "object", "chat.completion.chunk" },
            { "created", 1741569952 },
            { "model", "gpt-4o-mini-2024-07-18" },
            { "service_tier", "default" },
            { "system_fingerprint", "fp_06737a9306" },
            { "choices",
                nlohmann::ordered_json::array({ { { "index", 0 },
                    { "delta", { { "content", std::string(kWords[i % std::size(kWords)]) } } },
                    { "logprobs", nullptr }, { "finish_reason", nullptr } } }) },
            { "usage", nullptr },
        };
        chunks.push_back("data: " + chunk.dump() + "\n\n");
    }
    chunks.push_back("data: [DONE]\n\n");
    return chunks;
}

// The loopback server: every POST of the completions path streams the
// chunks, each one HTTP chunk, stamping each just before its write.
class StreamingFake {
public:
    explicit StreamingFake(std::vector<std::string> chunks)
        : m_chunks(std::move(chunks))
    {
        m_server.route("POST", std::string(kCompletionsPath), [this](httplib::Request const&, httplib::Response& response) {
            answer(response);
        });
    }

    std::string base_url() const { return m_server.base_url() + "/v1"; }
    std::string url() const { return m_server.base_url() + std::string(kCompletionsPath); }
    std::size_t chunk_count() const { return m_chunks.size(); }

    /// Sleeps this long between chunks from the next request on; zero: none.
    void set_pace(std::chrono::microseconds pace) { m_pace_us = pace.count(); }

    /// The stamps of the last answer once all of it has been written; the
    /// reader may see "[DONE]" a moment before the writer has returned.
    std::vector<Clock::time_point> take_stamps()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, 10s, [&] { return m_finished; }))
            bench_fail("the fake never finished its answer");
        m_finished = false;
        return std::move(m_published);
    }

private:
    void answer(httplib::Response& response)
    {
        response.status = 200;
        response.set_header("Cache-Control", "no-cache");
        auto const pace = std::chrono::microseconds(m_pace_us.load());
        auto stamps = std::make_shared<std::vector<Clock::time_point>>();
        stamps->reserve(m_chunks.size());
        auto next = std::make_shared<std::size_t>(0);
        response.set_chunked_content_provider("text/event-stream",
            [this, stamps, next, pace](std::size_t, httplib::DataSink& sink) {
                if (*next < m_chunks.size()) {
                    if (pace.count() > 0 && *next > 0)
                        std::this_thread::sleep_for(pace);
                    auto const& chunk = m_chunks[(*next)++];
                    stamps->push_back(Clock::now());
                    return sink.write(chunk.data(), chunk.size());
                }
                sink.done();
                {
                    std::lock_guard lock(m_mutex);
                    m_published = std::move(*stamps);
                    m_finished = true;
                }
                m_changed.notify_all();
                return true;
            });
    }

    std::vector<std::string> const m_chunks;
    std::atomic<std::int64_t> m_pace_us { 0 };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_finished = false;
    std::vector<Clock::time_point> m_published;
    // Last, so it stops before the members its handler uses go away.
    testing::FakeHttpServer m_server;
};

// What one read of the answer saw: when it started, and when each text
// event arrived (the turn's "delta" messages, the bare loop's data lines
// other than "[DONE]").
struct StreamRun {
    Clock::time_point started;
    std::vector<Clock::time_point> events;
    std::vector<Clock::time_point> written; // The fake's stamps, by chunk.
    long switches = 0; // The process's voluntary context switches meanwhile.
};

// Voluntary context switches of every thread of this process so far: a
// reader that sleeps on an empty socket, and the writer that wakes it, add
// one or more per wake-up.
long voluntary_switches()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

StreamRun run_turn(StreamingFake& fake, ai::ChatState& state)
{
    ai::ChatStartArgs args;
    args.stream_id = "bench";
    args.provider = "openai";
    args.base_url = fake.base_url();
    args.api_key = "sk-bench-key";
    args.model = "gpt-4o-mini";
    args.messages = { ai::ChatMessage { "user", { ai::TextPart { "Summarise the paper." } } } };
    ai::ChatEnvironment const env { .state = &state, .clock = rt::system_clock() };

    StreamRun run;
    run.events.reserve(fake.chunk_count());
    std::size_t messages = 0;
    std::string last_type;
    ai::ChatEventSink const sink = [&](Json const& message) {
        auto const now = Clock::now();
        ++messages;
        auto const& type = message["type"].get_ref<std::string const&>();
        if (type == "delta")
            run.events.push_back(now);
        else
            last_type = type;
    };
    long const switches = voluntary_switches();
    run.started = Clock::now();
    ai::run_chat_turn(args, sink, env);
    run.written = fake.take_stamps();
    run.switches = voluntary_switches() - switches;
    if (last_type != "done" || run.events.size() + 1 != fake.chunk_count() || messages != fake.chunk_count())
        bench_fail(fmt::format("the turn ended with \"{}\" after {} messages", last_type, messages));
    return run;
}

struct BareLineSplit {
    std::string line;
    std::vector<Clock::time_point>* events = nullptr;
};

std::size_t bare_on_bytes(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& split = *static_cast<BareLineSplit*>(user);
    std::string_view bytes(data, size * count);
    while (!bytes.empty()) {
        auto const newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            split.line.append(bytes);
            break;
        }
        split.line.append(bytes.substr(0, newline));
        bytes.remove_prefix(newline + 1);
        if (split.line.starts_with("data: ") && split.line != "data: [DONE]")
            split.events->push_back(Clock::now());
        split.line.clear();
    }
    return size * count;
}

StreamRun run_bare(StreamingFake& fake)
{
    StreamRun run;
    run.events.reserve(fake.chunk_count());
    BareLineSplit split { .line = {}, .events = &run.events };
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> const easy(curl_easy_init(), &curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> const headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
    std::string const url = fake.url();
    static constexpr char kBody[] = R"({"messages":[{"content":"Summarise the paper.","role":"user"}],"model":"gpt-4o-mini","stream":true})";
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &bare_on_bytes);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &split);
    long const switches = voluntary_switches();
    run.started = Clock::now();
    if (auto const code = curl_easy_perform(easy.get()); code != CURLE_OK)
        bench_fail(std::string("the bare transfer failed: ") + curl_easy_strerror(code));
    run.written = fake.take_stamps();
    run.switches = voluntary_switches() - switches;
    if (run.events.size() + 1 != fake.chunk_count())
        bench_fail(fmt::format("the bare loop saw {} events", run.events.size()));
    return run;
}

double total_ms(StreamRun const& run)
{
    return ms_between(run.started, run.events.back());
}

// From the fake's first chunk to its last.
double writing_ms(StreamRun const& run)
{
    return ms_between(run.written.front(), run.written.back());
}

// Median over the events of (arrival - the fake's stamp of its chunk), in µs.
double median_latency_us(StreamRun const& run)
{
    std::vector<double> latencies;
    latencies.reserve(run.events.size());
    for (std::size_t i = 0; i < run.events.size(); ++i)
        latencies.push_back(std::chrono::duration<double, std::micro>(run.events[i] - run.written[i]).count());
    return median(std::move(latencies));
}

// The reader, handler and stream message alone, on pieces of the body as
// libcurl hands them on; µs per event.
double in_process_turn_us(std::vector<std::string> const& pieces, std::size_t events)
{
    std::size_t seen = 0;
    ai::ChatEventSink const sink = [&](Json const&) { ++seen; };
    auto state = ai::openai_stream_state("openai", 200);
    ai::EventStreamReader reader([&state](std::string_view data) { return ai::handle_openai_chunk(state, data); }, sink);
    bench::Stopwatch const watch;
    for (auto const& piece : pieces) {
        auto fed = reader.feed(piece);
        if (!fed)
            bench_fail("the reader failed: " + fed.error().message);
    }
    double const took_us = watch.us();
    if (seen != events)
        bench_fail(fmt::format("the reader sent {} messages for {} events", seen, events));
    return took_us / static_cast<double>(events);
}

double in_process_bare_us(std::vector<std::string> const& pieces, std::size_t events)
{
    std::vector<Clock::time_point> stamps;
    stamps.reserve(events);
    BareLineSplit split { .line = {}, .events = &stamps };
    bench::Stopwatch const watch;
    for (auto const& piece : pieces)
        (void)bare_on_bytes(const_cast<char*>(piece.data()), 1, piece.size(), &split);
    double const took_us = watch.us();
    if (stamps.size() != events)
        bench_fail("the bare split lost events");
    return took_us / static_cast<double>(events);
}

void chat_stream_figures(int tokens, int rounds, int paced_tokens)
{
    ai::ChatState state;
    {
        StreamingFake fake(answer_chunks(tokens));
        (void)run_turn(fake, state); // Warm-up: connection set-up paths, allocator.
        (void)run_bare(fake);
        // Alternating: the turn first in even rounds, the bare transfer
        // first in odd ones.
        std::vector<double> turn_ms;
        std::vector<double> bare_ms;
        std::vector<double> turn_writing_ms;
        std::vector<double> bare_writing_ms;
        std::vector<double> turn_switches;
        std::vector<double> bare_switches;
        auto const note = [](StreamRun const& run, std::vector<double>& ms, std::vector<double>& writing,
                              std::vector<double>& switches) {
            ms.push_back(total_ms(run));
            writing.push_back(writing_ms(run));
            switches.push_back(static_cast<double>(run.switches));
        };
        auto const turn_round = [&] { note(run_turn(fake, state), turn_ms, turn_writing_ms, turn_switches); };
        auto const bare_round = [&] { note(run_bare(fake), bare_ms, bare_writing_ms, bare_switches); };
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) {
                turn_round();
                bare_round();
            } else {
                bare_round();
                turn_round();
            }
        }
        auto const turn = median(turn_ms);
        auto const bare = median(bare_ms);
        std::printf("chat stream, %d chunks flat out (median of %d)\n", tokens, rounds);
        std::printf("  turn (run_chat_turn)        %8.1f ms  %6.2f us/event\n", turn, turn * 1000 / tokens);
        std::printf("  bare libcurl line split     %8.1f ms  %6.2f us/event\n", bare, bare * 1000 / tokens);
        bench::PairTimes const pairs { turn_ms, bare_ms };
        bench::print_ratios("  turn / bare", pairs.ratios(), 1.5);
        std::vector<double> turn_first;
        std::vector<double> bare_first;
        for (std::size_t i = 0; i < turn_ms.size(); ++i)
            (i % 2 == 0 ? turn_first : bare_first).push_back(turn_ms[i] / bare_ms[i]);
        bench::print_ratios("  turn / bare, turn first", turn_first);
        bench::print_ratios("  turn / bare, bare first", bare_first);
        std::printf("  the fake's writing, to the turn %8.1f ms, to the bare loop %8.1f ms\n", median(turn_writing_ms),
            median(bare_writing_ms));
        std::printf("  voluntary context switches per read, turn %.0f, bare loop %.0f\n", median(turn_switches),
            median(bare_switches));
    }
    {
        StreamingFake fake(answer_chunks(paced_tokens));
        fake.set_pace(100us);
        std::vector<double> turn_us;
        std::vector<double> bare_us;
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) {
                turn_us.push_back(median_latency_us(run_turn(fake, state)));
                bare_us.push_back(median_latency_us(run_bare(fake)));
            } else {
                bare_us.push_back(median_latency_us(run_bare(fake)));
                turn_us.push_back(median_latency_us(run_turn(fake, state)));
            }
        }
        auto const turn = median(turn_us);
        auto const bare = median(bare_us);
        std::printf("chat stream, %d chunks paced ~100 us apart: write-to-event latency (median of %d)\n", paced_tokens,
            rounds);
        std::printf("  turn: fake's write -> sink  %8.1f us\n", turn);
        std::printf("  bare: fake's write -> line  %8.1f us\n", bare);
        std::printf("  added latency per event     %8.1f us  (aim < 1000)\n", turn - bare);
    }
    {
        auto const chunks = answer_chunks(tokens);
        std::string body;
        for (auto const& chunk : chunks)
            body += chunk;
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
            pieces.push_back(body.substr(at, 16 * 1024));
        // Events sent: one "delta" per token; "[DONE]" sends nothing here
        // (the driver's "done" comes after the reader).
        auto const events = static_cast<std::size_t>(tokens);
        std::vector<double> turn_us;
        std::vector<double> bare_us;
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) {
                turn_us.push_back(in_process_turn_us(pieces, events));
                bare_us.push_back(in_process_bare_us(pieces, events));
            } else {
                bare_us.push_back(in_process_bare_us(pieces, events));
                turn_us.push_back(in_process_turn_us(pieces, events));
            }
        }
        std::printf("chat stream in process, %zu KiB in 16 KiB pieces (median of %d)\n", body.size() / 1024, rounds);
        std::printf("  reader + handler + message  %8.2f us/event\n", median(turn_us));
        std::printf("  bare line split             %8.2f us/event\n", median(bare_us));
        bench::print_ratios("  reader / bare split", bench::PairTimes { turn_us, bare_us }.ratios());
    }
}

// ---- The chunk reader against simdjson -------------------------------------

#if QV_BENCH_SIMDJSON
// What handle_openai_chunk reads of these chunks through simdjson's on-demand
// API: each choice's delta content, sent as the same events. Its lookups take
// the first of duplicate keys and leave skipped values unchecked, so it does
// less than the handler must: a floor for any simdjson reader of chunks.
class SimdjsonChunkReader {
public:
    void read(std::string_view data, ai::ChatEventSink const& sink)
    {
        m_padded.assign(data);
        m_padded.reserve(data.size() + simdjson::SIMDJSON_PADDING);
        simdjson::ondemand::document document;
        if (m_parser.iterate(m_padded.data(), m_padded.size(), m_padded.capacity()).get(document))
            return;
        simdjson::ondemand::array choices;
        if (document["choices"].get_array().get(choices))
            return;
        for (auto element : choices) {
            simdjson::ondemand::object choice;
            if (element.get_object().get(choice))
                continue;
            std::string_view content;
            if (!choice["delta"]["content"].get_string().get(content) && !content.empty())
                ai::emit_chat_event(sink, ai::DeltaEvent { std::string(content) });
        }
    }

private:
    simdjson::ondemand::parser m_parser;
    std::string m_padded;
};
#endif

// The chunks' JSON alone (each "data:" payload), in memory: the OpenAI chunk
// handler and its messages against simdjson's on-demand API sending the same.
void chunk_reader_figures(int tokens, int rounds)
{
#if QV_BENCH_SIMDJSON
    std::vector<std::string> payloads;
    for (auto const& chunk : answer_chunks(tokens)) {
        auto data = std::string_view(chunk).substr(6);
        data.remove_suffix(2);
        if (data != "[DONE]")
            payloads.emplace_back(data);
    }
    std::size_t seen = 0;
    ai::ChatEventSink const sink = [&](Json const&) { ++seen; };
    auto const handler_step = [&] {
        auto state = ai::openai_stream_state("openai", 200);
        seen = 0;
        for (auto const& data : payloads) {
            auto batch = ai::handle_openai_chunk(state, data);
            if (!batch)
                bench_fail("the chunk handler failed: " + batch.error().message);
            for (auto const& event : batch->events)
                ai::emit_chat_event(sink, event);
        }
        if (seen != payloads.size())
            bench_fail("the chunk handler lost events");
    };
    auto const simdjson_step = [&] {
        SimdjsonChunkReader reader;
        seen = 0;
        for (auto const& data : payloads)
            reader.read(data, sink);
        if (seen != payloads.size())
            bench_fail("the simdjson reader lost events");
    };
    auto const pairs = bench::run_pairs(1, rounds, handler_step, simdjson_step);
    double const n = static_cast<double>(payloads.size());
    std::printf("chat chunks in memory, %zu chunks\n", payloads.size());
    std::printf("  handle_openai_chunk + messages  %6.2f us/chunk\n", median(pairs.a_ms) * 1000 / n);
    std::printf("  simdjson on-demand + messages   %6.2f us/chunk\n", median(pairs.b_ms) * 1000 / n);
    bench::print_ratios("  handler / simdjson", pairs.ratios());
#else
    (void)tokens;
    (void)rounds;
    std::printf("chat chunks: simdjson on-demand not measured (built without libsimdjson-dev)\n");
#endif
}

// ---- The model list --------------------------------------------------------

// An OpenRouter /models answer of `count` entries in the shape the service
// sends, with descriptions of a few paragraphs as its models have.
std::string openrouter_models_answer(int count)
{
    static constexpr std::string_view kVendors[] = { "openai", "anthropic", "google", "meta-llama", "mistralai",
        "qwen", "deepseek", "x-ai", "cohere", "nousresearch", "Microsoft", "amazon" };
    static constexpr std::string_view kSentences[] = {
        "This model is tuned for long-context reasoning over technical documents and code.",
        "It supports tool calling, structured outputs and a context window suited to whole papers.",
        "Compared with the previous generation it is faster, cheaper and follows instructions more closely.",
        "The model was trained on a mixture of licensed data, data created by human trainers and public web text.",
        "Pricing and availability vary by provider; see the provider list for details and rate limits.",
        "Éléments multilingues: it handles French, German, Japanese (日本語) and dozens of other languages.",
    };
    static constexpr std::string_view kParameters[] = { "max_tokens", "temperature", "top_p", "stop",
        "frequency_penalty", "presence_penalty", "seed", "logit_bias", "logprobs", "top_logprobs",
        "response_format", "structured_outputs", "tools", "tool_choice", "reasoning", "include_reasoning" };
    std::mt19937 random(13);
    auto const pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };

    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
        auto const vendor = std::string(kVendors[pick(static_cast<int>(std::size(kVendors)))]);
        auto const slug = fmt::format("{}/model-{}-{}b{}", vendor, 1 + pick(5), 7 + pick(400),
            pick(3) == 0 ? ":free" : "");
        std::string description;
        int const paragraphs = 4 + pick(4);
        for (int p = 0; p < paragraphs; ++p) {
            if (p > 0)
                description += "\n\n";
            int const sentences = 4 + pick(5);
            for (int s = 0; s < sentences; ++s) {
                if (s > 0)
                    description += ' ';
                description += kSentences[pick(static_cast<int>(std::size(kSentences)))];
            }
        }
        bool const vision = pick(3) == 0;
        auto inputs = nlohmann::ordered_json::array({ "text" });
        if (vision)
            inputs.push_back("image");
        if (pick(5) == 0)
            inputs.push_back("file");
        auto parameters = nlohmann::ordered_json::array();
        for (auto const parameter : kParameters) {
            if (pick(4) != 0)
                parameters.push_back(std::string(parameter));
        }
        std::uint64_t const context = 4096ull << pick(9);
        data.push_back({
            { "id", slug },
            { "canonical_slug", slug + "-20250101" },
            { "hugging_face_id", pick(2) ? nlohmann::ordered_json(vendor + "/Model-" + std::to_string(i)) : "" },
            { "name", fmt::format("{}: Model {} {}B", vendor, 1 + pick(5), 7 + pick(400)) },
            { "created", 1700000000 + i * 3600 },
            { "description", description },
            { "context_length", context },
            { "architecture",
                { { "modality", vision ? "text+image->text" : "text->text" }, { "input_modalities", inputs },
                    { "output_modalities", { "text" } }, { "tokenizer", "Other" }, { "instruct_type", nullptr } } },
            { "pricing",
                { { "prompt", fmt::format("0.000000{}", 1 + pick(99)) },
                    { "completion", fmt::format("0.00000{}", 1 + pick(99)) }, { "request", "0" },
                    { "image", vision ? "0.001445" : "0" }, { "web_search", "0" }, { "internal_reasoning", "0" },
                    { "input_cache_read", "0.00000003" }, { "input_cache_write", "0.0000003" } } },
            { "top_provider",
                { { "context_length", context }, { "max_completion_tokens", 16384 }, { "is_moderated", pick(2) == 0 } } },
            { "per_request_limits", nullptr },
            { "supported_parameters", parameters },
            { "default_parameters", { { "temperature", nullptr }, { "top_p", nullptr }, { "frequency_penalty", nullptr } } },
        });
    }
    return nlohmann::ordered_json { { "data", std::move(data) } }.dump();
}

void model_list_figures(int count, int rounds)
{
    auto const body = openrouter_models_answer(count);
    std::size_t listed = 0;
    auto const reader_step = [&] {
        auto const result = ai::read_model_list_answer(ai::ModelServer::OpenRouter, 200, body);
        if (!result.ok)
            bench_fail("the model list failed: " + result.error.value_or(""));
        listed = result.models.size();
    };
    auto const bare_step = [&] {
        auto const parsed = nlohmann::json::parse(body);
        if (parsed["data"].size() != static_cast<std::size_t>(count))
            bench_fail("the bare parse lost entries");
    };
    // The warm-up round warms the allocator.
    auto const pairs = bench::run_pairs(1, rounds, reader_step, bare_step);
    auto const reader = median(pairs.a_ms);
    auto const bare = median(pairs.b_ms);
    if (listed != static_cast<std::size_t>(count))
        bench_fail(fmt::format("the model list has {} of {} entries", listed, count));
    std::printf("OpenRouter model list, %d entries, %.2f MB (median of %d)\n", count,
        static_cast<double>(body.size()) / 1e6, rounds);
    std::printf("  read_model_list_answer      %8.2f ms  (aim < 100)\n", reader);
    std::printf("  nlohmann::json::parse       %8.2f ms\n", bare);
    bench::print_ratios("  reader / parse", pairs.ratios(), 2.0);
}

int arg_or(int argc, char** argv, int index, int fallback)
{
    return argc > index ? std::max(1, std::atoi(argv[index])) : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    int const tokens = arg_or(argc, argv, 1, 20000);
    int const rounds = arg_or(argc, argv, 2, 7);
    int const paced_tokens = arg_or(argc, argv, 3, 5000);
    int const models = arg_or(argc, argv, 4, 350);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    bench::print_load_average("chat_stream_bench");
    chat_stream_figures(tokens, rounds, paced_tokens);
    chunk_reader_figures(tokens, rounds);
    model_list_figures(models, rounds);
    curl_global_cleanup();
    return 0;
}
