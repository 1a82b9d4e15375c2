// The speech model commands as the voice settings page drives them, through
// quorval-cli with a private data folder and a loopback model hub and
// raw-file host: what the listings make of the three model folders, the
// deletes and their refusals, downloads landing in the right folder with
// their channel messages and replies, each cancel command, and the pinned
// Silero model checked against the real file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_session.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using ModelCliJson = nlohmann::json;
using namespace std::chrono_literals;

// Both service names are pointed at the same loopback server, so this path alone tells the Silero
// download from the hub files. It has to match the path the program asks for, or the routes set on
// it are not reached.
constexpr char const* kModelCliSileroPath = "/snakers4/silero-vad/v6.2.1/src/silero_vad/data/silero_vad.onnx";

// A body that sends one piece and then nothing until released; shared with
// the server's thread, which may still be leaving its wait when a test ends.
struct ModelCliSilence {
    // Guards `released`, which the test's thread sets and a server thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;

    // Setting the flag under the lock means a waiter either sees it in its check or is already
    // waiting and gets the notice. The notice goes out after the lock is given up, so a woken
    // thread can take it at once.
    void release()
    {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// One key of an answer line, or "<absent>".
nlohmann::json model_cli_field(nlohmann::json const& answer, char const* key)
{
    // The check comes first because indexing a const object by a missing key is undefined in
    // nlohmann::json. It also keeps an absent key apart from a null reply: {"ok":null} read for
    // `ok` gives null, {"error":"x"} gives "<absent>".
    return answer.contains(key) ? answer[key] : nlohmann::json("<absent>");
}

// A download's messages with each progress count given in whole steps of
// 2,000,000 bytes: where a step is crossed depends on how the body came in
// pieces, how many steps were reported does not.
std::vector<ModelCliJson> model_cli_in_steps(std::vector<ModelCliJson> messages)
{
    // The list came in by value, so the caller's messages stay as they were. Whole-number division
    // turns 1,999,999 into 0, 2,000,000 into 1 and 4,100,000 into 2.
    for (auto& message : messages) {
        if (message["type"] == "progress")
            message["received"] = message["received"].get<std::uint64_t>() / 2'000'000;
    }
    return messages;
}

std::string model_cli_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    // The pattern begins 0, 18, 36, 54, 73 and, cut to one byte, repeats after 1,024 bytes. Pieces
    // of 1,000 bytes do not line up with that, so one that is doubled or out of place shows: the
    // byte at 1,000 is 74, the one at 0 is 0.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 73) >> 2);
    return bytes;
}

void model_cli_write(fs::path const& path, std::string const& bytes)
{
    // Makes the subfolder too for a name such as sub/x.bin; a folder that exists already is no
    // error.
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the next command looks for them. An existing file is overwritten.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives each test its own data folder, server and running program. A test puts files into the
// folders or routes on the server, sends commands through `cli`, and then compares the answers,
// the channel messages and what is left on disk.
class ModelCommandsCli : public ::testing::Test {
protected:
    // This body runs before the members are destroyed, so a server thread still inside a silent
    // body is let go before the server itself is taken down.
    ~ModelCommandsCli() override { m_silence->release(); }

    // The single quotes keep the JSON's double quotes intact in the assignment. It is static and
    // takes the address as an argument, so it serves both the initializer of `cli` and the test
    // that starts a second session.
    static std::string service_env(std::string const& base)
    {
        ModelCliJson urls { { "huggingface", base }, { "silero_vad", base } };
        return "QUORVAL_SERVICE_URLS='" + urls.dump() + "'";
    }
    fs::path whisper() const { return home.data() / "com.orvantis" / "whisper-models"; }
    fs::path kokoro() const { return home.data() / "com.orvantis" / "kokoro-tts"; }
    fs::path voice() const { return home.data() / "com.orvantis" / "voice-models"; }

    // The check does not end the test: on an error answer it is recorded and "<absent>" is
    // returned, which also fails the caller's comparison. Comparing the result with nullptr
    // therefore asks for a real null reply.
    ModelCliJson ok(std::string const& command, ModelCliJson args = ModelCliJson::object())
    {
        auto const answer = cli.request(command, std::move(args));
        EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
        return model_cli_field(answer, "ok");
    }
    // With the fixed repo, a file is fetched from /org/voices/resolve/main/ plus its name. The id
    // is what a cancel command has to give later.
    static ModelCliJson hub_args(std::string const& id, std::string const& file)
    {
        return { { "id", id }, { "repo", "org/voices" }, { "file", file } };
    }
    void route_silent(std::string const& path)
    {
        // The handler holds its own share of the silence, so the object outlives the fixture for
        // as long as a server thread needs it.
        server.route("GET", path, [silence = m_silence](httplib::Request const&, httplib::Response& response) {
            response.set_chunked_content_provider("application/octet-stream",
                [silence](std::size_t offset, httplib::DataSink& sink) {
                    // The provider is called again with the count of bytes sent so far: at 0 it
                    // sends five bytes, enough for a first progress message, and at 5 it goes on
                    // to the wait.
                    if (offset == 0) {
                        sink.write("first", 5);
                        return true;
                    }
                    std::unique_lock lock(silence->mutex);
                    // The condition is checked before sleeping, so a release that came earlier is
                    // not missed. The bound keeps a failed test from hanging.
                    silence->changed.wait_for(lock, 30s, [&] { return silence->released; });
                    // Returning false breaks the transfer off without its proper end, so the five
                    // bytes cannot pass for a complete file.
                    return false;
                });
        });
    }

    test::TempHome home;
    testing::FakeHttpServer server;
    // Needs the server's address, so `server` must be declared above it. Destruction runs the
    // other way: the program goes first, then the server, then the data folder.
    test::CliSession cli { service_env(server.base_url()) };
    std::shared_ptr<ModelCliSilence> m_silence = std::make_shared<ModelCliSilence>();
};

TEST_F(ModelCommandsCli, InstalledListingsNameTheFilesOfTheirFolders)
{
    // A Kokoro folder that is not there yet lists as empty and is made.
    EXPECT_EQ(ok("tts_assets_installed"), (ModelCliJson { { "models", ModelCliJson::array() }, { "voices", ModelCliJson::array() } }));
    EXPECT_TRUE(fs::is_directory(kokoro()));

    // Each file is as long as its own name, which is why the three listed ones have 5 bytes. The
    // others fail on the case of the suffix, on having nothing before it, or on a different
    // ending.
    for (auto const* name : { "c.bin", "B.bin", "a.bin", "x.BIN", ".bin", "notes.txt", "a.bin.part" })
        model_cli_write(whisper() / name, std::string(std::string_view(name).size(), 'w'));
    for (auto const* name : { "model.onnx", "af.bin", "x.bin.bin", ".bin", "am.json", "other.onnx" })
        model_cli_write(kokoro() / name, "k");

    // The order ignores case; by plain byte values B.bin would come before a.bin.
    EXPECT_EQ(ok("stt_models_list_installed"),
        (ModelCliJson { { { "file", "a.bin" }, { "sizeBytes", 5 } }, { { "file", "B.bin" }, { "sizeBytes", 5 } },
            { { "file", "c.bin" }, { "sizeBytes", 5 } } }));
    // Every trailing ".bin" goes: x.bin.bin is the voice x.
    EXPECT_EQ(ok("tts_assets_installed"),
        (ModelCliJson { { "models", { "model.onnx", "other.onnx" } }, { "voices", { "af", "x" } } }));
}

TEST_F(ModelCommandsCli, VoiceAssetsMakesTheThreeFoldersAndTellsWhatIsThere)
{
    // The first call runs on an empty data folder and has to create the folders as well as answer.
    EXPECT_EQ(ok("voice_assets"),
        (ModelCliJson { { "whisper", ModelCliJson::array() }, { "kokoroModel", false }, { "kokoroVoices", ModelCliJson::array() },
            { "vad", false } }));
    for (auto const& folder : { whisper(), kokoro(), voice() })
        EXPECT_TRUE(fs::is_directory(folder)) << folder;

    // The two lists differ in form: whisper files keep their suffix, while bf.bin is given as the
    // voice bf.
    model_cli_write(whisper() / "ggml-base.bin", "w");
    model_cli_write(kokoro() / "bf.bin", "v");
    // A folder of the model's name is not the model.
    fs::create_directories(kokoro() / "model.onnx");
    model_cli_write(voice() / "silero_vad.onnx", "s");
    EXPECT_EQ(ok("voice_assets"),
        (ModelCliJson { { "whisper", { "ggml-base.bin" } }, { "kokoroModel", false }, { "kokoroVoices", { "bf" } },
            { "vad", true } }));
    // The folder has to go first, since a file cannot be written over a folder of the same name.
    fs::remove(kokoro() / "model.onnx");
    model_cli_write(kokoro() / "model.onnx", "m");
    EXPECT_EQ(ok("voice_assets")["kokoroModel"], true);
}

TEST_F(ModelCommandsCli, DeletesRemoveFileAndPartialAndRefuseNamesOutsideTheFolder)
{
    struct Case {
        char const* command;
        fs::path folder;
        std::string file;
        std::vector<std::string> present; // Before the call, in `folder`.
        std::string error; // Empty: null; "path": the argument reader's refusal.
        std::vector<std::string> left; // Of `present`, after the call.
    };
    // There are two separate refusals. A name with a slash is stopped by the argument reader and
    // the message quotes it; a..b.bin and a\b.onnx get past the reader and are refused with this
    // sentence. On Linux a backslash is an ordinary character in a file name, so that file can
    // really be made.
    std::string const invalid = "Invalid model filename.";
    Case const cases[] = {
        { "stt_model_delete", whisper(), "old.bin", { "old.bin", "old.bin.part", "keep.bin" }, "", { "keep.bin" } },
        // Nothing to delete but a left-over partial download.
        { "stt_model_delete", whisper(), "gone.bin", { "gone.bin.part" }, "", {} },
        { "stt_model_delete", whisper(), "a..b.bin", { "a..b.bin" }, invalid, { "a..b.bin" } },
        { "stt_model_delete", whisper(), "sub/x.bin", { "sub/x.bin" }, "path", { "sub/x.bin" } },
        { "tts_model_delete", kokoro(), "af.bin", { "af.bin", "model.onnx" }, "", { "model.onnx" } },
        { "tts_model_delete", kokoro(), "a\\b.onnx", { "a\\b.onnx" }, invalid, { "a\\b.onnx" } },
        { "tts_model_delete", kokoro(), "../voice-models/silero_vad.onnx", {}, "path", {} },
    };
    // The target of the last case, which from the kokoro folder leads to exactly this file. That
    // case lists no files of its own, so the check after the loop is what proves the file was
    // spared.
    model_cli_write(voice() / "silero_vad.onnx", "s");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        for (auto const& name : c.present)
            model_cli_write(c.folder / name, "x");
        auto const answer = cli.request(c.command, { { "file", c.file } });
        if (c.error.empty()) {
            EXPECT_EQ(model_cli_field(answer, "ok"), nullptr) << answer.dump();
        } else if (c.error == "path") {
            // Must end the test on failure, because the next line indexes a const answer by this
            // key.
            ASSERT_TRUE(answer.contains("error")) << answer.dump();
            EXPECT_EQ(answer["error"], "`file` must be a plain file name: " + c.file);
        } else {
            EXPECT_EQ(model_cli_field(answer, "error"), c.error) << answer.dump();
        }
        for (auto const& name : c.present) {
            // Compared in both directions: a file that should have gone and a file that should
            // have stayed are both caught.
            bool const kept = std::ranges::find(c.left, name) != c.left.end();
            EXPECT_EQ(fs::exists(c.folder / name), kept) << name;
        }
    }
    EXPECT_TRUE(fs::exists(voice() / "silero_vad.onnx"));
}

TEST_F(ModelCommandsCli, HubDownloadsLandInTheirFolderWithProgressAndTheSameFailureText)
{
    // This size crosses the 2,000,000 step twice, so the expected messages are steps 0, 1 and 2
    // and then `done`.
    auto const big = model_cli_bytes(4'100'000);
    auto const small = model_cli_bytes(3'000);
    server.serve("/org/voices/resolve/main/big.bin", big, "application/octet-stream");
    server.route("GET", "/org/voices/resolve/main/chunked.bin", [small](httplib::Request const&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [small](std::size_t offset, httplib::DataSink& sink) {
            // The offsets are 0, 1,000 and 2,000, and at 3,000 the body is ended. The size is a
            // multiple of the piece, so no write runs past the end of the data.
            if (offset >= small.size()) {
                sink.done();
                return true;
            }
            sink.write(small.data() + offset, 1'000);
            return true;
        });
    });
    // The error answer has a body too; the case below checks that this text is not saved as the
    // model.
    server.serve("/org/voices/resolve/main/missing.bin", "Entry not found", "text/plain", 404);
    model_cli_write(kokoro() / "have.bin", "12345");

    // `steps` is in the unit of model_cli_in_steps, not in bytes. `total` is JSON so that nullptr
    // can stand for an unknown size.
    auto progress = [](std::uint64_t steps, ModelCliJson total) {
        return ModelCliJson { { "type", "progress" }, { "received", steps }, { "total", total } };
    };
    auto done = [](std::string const& file, std::uint64_t size) {
        return ModelCliJson { { "type", "done" }, { "file", file }, { "sizeBytes", size } };
    };
    std::string const not_found = "HTTP 404 fetching missing.bin - check the repo/filename.";
    struct Case {
        char const* command;
        fs::path folder;
        std::string file;
        std::vector<ModelCliJson> messages;
        std::string error; // Empty: the reply is null.
        std::string content; // Of the destination afterwards; empty: absent.
        std::size_t requests;
    };
    Case const cases[] = {
        { "stt_model_download", whisper(), "big.bin",
            { progress(0, big.size()), progress(1, big.size()), progress(2, big.size()),
                done("big.bin", big.size()) },
            "", big, 1 },
        // Without a Content-Length no total is known.
        { "tts_download", kokoro(), "chunked.bin", { progress(0, nullptr), done("chunked.bin", small.size()) }, "", small, 1 },
        // A file that is there already is reported and kept, with no request.
        { "tts_download", kokoro(), "have.bin", { done("have.bin", 5) }, "", "12345", 0 },
        { "stt_model_download", whisper(), "missing.bin", { { { "type", "error" }, { "message", not_found } } },
            not_found, "", 1 },
    };
    int channel = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        // Clearing here makes the count below that of this case alone.
        server.clear_requests();
        // A channel number for each case keeps messages of one download out of the next one's
        // list.
        ++channel;
        auto const answer = cli.request(c.command,
            { { "args", hub_args("d" + std::to_string(channel), c.file) }, { "channel", "__CHANNEL__:" + std::to_string(channel) } });
        if (c.error.empty())
            EXPECT_EQ(model_cli_field(answer, "ok"), nullptr) << answer.dump();
        else
            EXPECT_EQ(model_cli_field(answer, "error"), c.error) << answer.dump();
        EXPECT_EQ(model_cli_in_steps(cli.take_channel(channel)), c.messages);
        EXPECT_EQ(server.requests().size(), c.requests);
        if (c.content.empty())
            EXPECT_FALSE(fs::exists(c.folder / c.file));
        else
            EXPECT_EQ(test::read_text(c.folder / c.file), c.content);
        // Holds for success and failure alike: the partial file is either turned into the model or
        // removed.
        EXPECT_FALSE(fs::exists(c.folder / (c.file + ".part")));
    }
    EXPECT_EQ(server.requests().size(), 1U);

    // Malformed arguments end the call before anything is sent or fetched.
    server.clear_requests();
    // `repo` is left out. The refusal comes in the reply alone, with nothing on the channel,
    // unlike a failed download, which reports in both.
    auto const refused = cli.request("stt_model_download",
        { { "args", { { "id", "x" }, { "file", "big.bin" } } }, { "channel", "__CHANNEL__:99" } });
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("invalid args `args`")) << refused.dump();
    EXPECT_TRUE(cli.take_channel(99).empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelCommandsCli, EachCancelCommandStopsItsDownload)
{
    // One route serves both hub downloads, since hub_args gives them the same repo and file; the
    // folder depends on the command.
    route_silent("/org/voices/resolve/main/slow.bin");
    route_silent(kModelCliSileroPath);
    struct Case {
        char const* download;
        ModelCliJson download_args;
        fs::path partial;
        char const* cancel;
        ModelCliJson cancel_args;
    };
    Case const cases[] = {
        { "stt_model_download", { { "args", hub_args("w1", "slow.bin") } }, whisper() / "slow.bin.part",
            "stt_model_download_cancel", { { "id", "w1" } } },
        { "tts_download", { { "args", hub_args("k1", "slow.bin") } }, kokoro() / "slow.bin.part", "tts_download_cancel",
            { { "id", "k1" } } },
        { "voice_vad_download", ModelCliJson::object(), voice() / "silero_vad.onnx.part", "voice_vad_download_cancel",
            ModelCliJson::object() },
        // All model downloads share one table of ids.
        { "voice_vad_download", ModelCliJson::object(), voice() / "silero_vad.onnx.part", "stt_model_download_cancel",
            { { "id", "voice-vad" } } },
    };
    // With nothing running a cancel only answers.
    EXPECT_EQ(ok("voice_vad_download_cancel"), nullptr);
    int channel = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.download) + " / " + c.cancel);
        ++channel;
        auto args = c.download_args;
        args["channel"] = "__CHANNEL__:" + std::to_string(channel);
        // Sent without waiting, because the reply comes only once the download has ended; the id
        // fetches it later.
        auto const id = cli.send(c.download, args);
        // A progress message proves that the download is running, so the cancel cannot arrive
        // before there is something to cancel.
        ASSERT_TRUE(cli.wait_for_channel(channel, [](ModelCliJson const& m) { return m["type"] == "progress"; }));
        ASSERT_TRUE(fs::exists(c.partial));
        EXPECT_EQ(ok(c.cancel, c.cancel_args), nullptr);
        // The 10 s are shorter than the 30 s of the silent body, so an answer in time comes from
        // the cancel and not from the body running out.
        auto const answer = cli.answer(id, 10s);
        EXPECT_EQ(model_cli_field(answer, "error"), "Cancelled") << answer.dump();
        auto const messages = cli.take_channel(channel);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), (ModelCliJson { { "type", "error" }, { "message", "Cancelled" } }));
        // The last two cases use the same partial file, so it must be gone here for the next check
        // of its presence to mean anything.
        EXPECT_FALSE(fs::exists(c.partial));
    }
}

TEST_F(ModelCommandsCli, ADownloadStillRunningAtExitIsCancelled)
{
    route_silent(kModelCliSileroPath);
    auto const started = std::chrono::steady_clock::now();
    {
        // A session of its own inside a block: leaving the block ends it before the time is taken
        // and the partial file is looked for.
        test::CliSession leaving { service_env(server.base_url()) };
        leaving.send("voice_vad_download", { { "channel", "__CHANNEL__:1" } });
        ASSERT_TRUE(leaving.wait_for_channel(1, [](ModelCliJson const& m) { return m["type"] == "progress"; }));
        ASSERT_TRUE(fs::exists(voice() / "silero_vad.onnx.part"));
        leaving.send("app_quit", ModelCliJson::object());
    }
    // The silent body would hold the program for 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_FALSE(fs::exists(voice() / "silero_vad.onnx.part"));
}

TEST_F(ModelCommandsCli, TheSileroModelIsCheckedAgainstItsPinnedDigest)
{
    fs::path const real = fs::path(QV_TEST_NODE_MODULES) / "@ricky0123" / "vad-web" / "dist" / "silero_vad_v6.onnx";
    // Made-up bytes cannot match a pinned digest, so without the real file there is nothing to
    // test.
    if (!fs::exists(real))
        GTEST_SKIP() << "the pinned test node packages are not installed";
    std::ifstream in(real, std::ios::binary);
    std::stringstream model;
    model << in.rdbuf();

    auto tampered = model.str();
    // Flips one bit in the middle. The size stays the same, so the digest is what gives the change
    // away.
    tampered[tampered.size() / 2] ^= 1;
    server.serve(kModelCliSileroPath, tampered, "application/octet-stream");
    auto const corrupted = cli.request("voice_vad_download", { { "channel", "__CHANNEL__:1" } });
    std::string const mismatch = "The download of silero_vad.onnx was corrupted (checksum mismatch). Try again.";
    EXPECT_EQ(model_cli_field(corrupted, "error"), mismatch) << corrupted.dump();
    EXPECT_EQ(cli.take_channel(1).back(), (ModelCliJson { { "type", "error" }, { "message", mismatch } }));
    // A corrupted file left here would also make the next call report an installed model instead
    // of fetching it again.
    EXPECT_FALSE(fs::exists(voice() / "silero_vad.onnx"));
    EXPECT_FALSE(fs::exists(voice() / "silero_vad.onnx.part"));

    server.serve(kModelCliSileroPath, model.str(), "application/octet-stream");
    EXPECT_EQ(ok("voice_vad_download", { { "channel", "__CHANNEL__:2" } }), nullptr);
    EXPECT_EQ(cli.take_channel(2).back(),
        (ModelCliJson { { "type", "done" }, { "file", "silero_vad.onnx" }, { "sizeBytes", model.str().size() } }));
    EXPECT_EQ(test::read_text(voice() / "silero_vad.onnx"), model.str());
    EXPECT_EQ(ok("voice_assets")["vad"], true);

    // Installed: a second call only reports it.
    server.clear_requests();
    EXPECT_EQ(ok("voice_vad_download", { { "channel", "__CHANNEL__:3" } }), nullptr);
    // The whole list is compared, so a progress message before `done` would fail the test.
    EXPECT_EQ(cli.take_channel(3),
        (std::vector<ModelCliJson> { { { "type", "done" }, { "file", "silero_vad.onnx" }, { "sizeBytes", model.str().size() } } }));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelCommandsCli, NoOnDeviceChatModelOnLinux)
{
    // Not being supported is a normal `ok` answer with a reason, not an error.
    EXPECT_EQ(ok("ai_on_device_model_status"), (ModelCliJson { { "available", false }, { "reason", "unsupported" } }));
}

} // namespace
} // namespace quorval
