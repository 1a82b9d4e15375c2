// manual_import_local_pdf through quorval-cli: a separate process with the
// real start-up, dispatcher and PDF engine, driven line by line through pipes
// so the universe is open before the imports are sent. Checks the answer's
// every key, the paper folder's files, `attachments.json` and `fulltext.txt`,
// and the refusals that leave nothing behind.
#include "doctext/zip_maker.h"
#include "support/pdf_maker.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
// Ordered: the answer's key order is part of what is checked.
using LocalCliJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// One quorval-cli process with its standard input and output on pipes.
class LocalImportCli {
public:
    // Starts the program at once. The parent keeps the write end of one pipe and the read end of
    // the other, and closes the two ends that the child uses.
    LocalImportCli()
    {
        int to_child[2];
        int from_child[2];
        // With O_CLOEXEC the original descriptors vanish when the child executes the program,
        // while the copies made by `dup2` stay open. Without it the child would hold the write end
        // of its own input and never see that input end.
        EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
        m_pid = ::fork();
        // Only the child runs this block. `execl` returns only when it fails, and `_exit` then
        // ends the child without running the test program's exit handlers or flushing its copied
        // buffers.
        if (m_pid == 0) {
            ::dup2(to_child[0], STDIN_FILENO);
            ::dup2(from_child[1], STDOUT_FILENO);
            // Diagnostics are thrown away; only standard output carries the answers that are
            // parsed.
            int const null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::execl(QV_CLI_PATH, QV_CLI_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        m_in = to_child[1];
        m_out = from_child[0];
    }
    // The object owns a process and two descriptors, and a copy would reap and close them a second
    // time.
    LocalImportCli(LocalImportCli const&) = delete;
    LocalImportCli& operator=(LocalImportCli const&) = delete;
    ~LocalImportCli()
    {
        // Covers a test that stops early, before `finish`. The guard matters: `finish` sets the
        // pid to -1 once the process is reaped, and `kill` with -1 would signal every process the
        // user may signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_in >= 0)
            ::close(m_in);
        if (m_out >= 0)
            ::close(m_out);
    }

    // Sends the requests; the program reads and dispatches whatever the pipe
    // holds, so each answer can be awaited before the next request goes out.
    void send(std::vector<LocalCliJson> const& requests)
    {
        // One JSON object to a line, the form in which the program reads its requests.
        std::string block;
        for (auto const& request : requests)
            block += request.dump() + "\n";
        // A write to a pipe may take only part of the block, so the loop goes on from the first
        // byte not yet written. With 100 bytes to send and 60 taken, the next write starts at 60
        // and asks for 40.
        for (std::size_t at = 0; at < block.size();) {
            auto const wrote = ::write(m_in, block.data() + at, block.size() - at);
            ASSERT_GT(wrote, 0);
            at += static_cast<std::size_t>(wrote);
        }
    }

    // The answer line of request `id`; nothing when none came in time.
    std::optional<LocalCliJson> answer(int id, std::chrono::seconds limit = 120s)
    {
        // The limit covers the whole wait. Each pass gives `read_more` only the time that is left,
        // so a stream of other answers cannot extend it.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Looks at the answers already collected before reading more. Answers may come in a
            // different order from the requests: one read while waiting for another id stays in
            // the map until it is asked for.
            if (auto const found = m_answers.find(id); found != m_answers.end())
                return found->second;
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_more(static_cast<int>(left.count())))
                return std::nullopt;
        }
    }

    pid_t pid() const { return m_pid; }

    // Closes the input and waits for the process to end; its exit status.
    int finish()
    {
        ::close(m_in);
        // Closing the input is how the program learns that no more requests will come. The -1
        // keeps the destructor from closing the same number again, which by then could belong to
        // another file.
        m_in = -1;
        // Output is read until it ends, so the program cannot get stuck on a full pipe while the
        // test waits for it to exit. Answers that arrive this late are still stored.
        while (read_more(60'000)) {
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        // A process ended by a signal has no exit status and gives -1, which no check for 0 can
        // mistake for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // Reads what is there; false at the end of the output or after `wait_ms`.
    bool read_more(int wait_ms)
    {
        // A closed pipe also wakes `poll`; the read after it then returns 0, and that is how the
        // end of the output is noticed.
        pollfd ready { m_out, POLLIN, 0 };
        if (::poll(&ready, 1, wait_ms) <= 0)
            return false;
        char chunk[65536];
        auto const got = ::read(m_out, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        // A read can stop in the middle of a line, so bytes are gathered here and only complete
        // lines are parsed. After `{"id":1}`, a newline and `{"id`, one answer is taken out and
        // the last four characters plus the opening brace wait for the next read.
        m_pending.append(chunk, static_cast<std::size_t>(got));
        for (auto end = m_pending.find('\n'); end != std::string::npos; end = m_pending.find('\n')) {
            auto line = LocalCliJson::parse(m_pending.substr(0, end));
            m_pending.erase(0, end + 1);
            // Lines without an integer id are dropped. `emplace` keeps the first line for an id,
            // so a second one with the same id changes nothing.
            if (line.contains("id") && line["id"].is_number_integer())
                m_answers.emplace(line["id"].get<int>(), std::move(line));
        }
        // True means that some bytes arrived, not that an answer is complete, so callers have to
        // loop.
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    // Text received after the last newline, the start of a line whose rest is still to come.
    std::string m_pending;
    std::map<int, LocalCliJson> m_answers;
};

std::set<std::string> local_cli_entries(fs::path const& folder)
{
    std::set<std::string> names;
    // With an error code, a folder that cannot be opened gives an empty set instead of an
    // exception, and the comparison in the test then reports it.
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

std::vector<std::string> local_cli_keys(LocalCliJson const& object)
{
    // LocalCliJson keeps keys in the order they were parsed, so comparing this vector checks the
    // order on the wire as well as the names.
    std::vector<std::string> keys;
    for (auto const& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

std::string local_cli_docx()
{
    // The smallest document these tests need: one part with the title and the creator, and one
    // with a single paragraph. Both end up in the import's files, so the expected metadata and
    // full text change with them.
    return quorval::test::make_zip({
        { .name = "docProps/core.xml",
            .content = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                       R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
                       R"(xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Citation Graphs at Scale</dc:title>)"
                       R"(<dc:creator>Ada Byron</dc:creator></cp:coreProperties>)" },
        { .name = "word/document.xml",
            .content = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                       R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
                       R"(<w:p><w:r><w:t>Graphs of citations grow.</w:t></w:r></w:p></w:body></w:document>)" },
    });
}

// Successes and refusals are both held to this list: a field that does not apply is sent as null
// and not left out.
std::vector<std::string> const kLocalCliResultKeys = { "ok", "mode", "folderPath", "pdfPath", "metadataPath", "error",
    "code", "snapshotStatus", "snapshotDetail" };

LocalCliJson local_cli_import(int id, LocalCliJson args)
{
    // The command's single parameter is itself named `args`. The value inside it may be an object
    // or an array, and the tests send both forms.
    return { { "id", id }, { "cmd", "manual_import_local_pdf" }, { "args", { { "args", std::move(args) } } } };
}

// The names of the files a process has mapped, from its /proc maps.
std::set<std::string> local_cli_mapped_files(pid_t pid)
{
    // The program maps one library in several pieces, each on its own line; the set reduces them
    // to one name.
    std::set<std::string> names;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        // The path is the last field of a line and the only one with a slash, so the text from the
        // first slash on is the file. Anonymous memory and entries such as [heap] have none and
        // are skipped.
        if (auto const at = line.find('/'); at != std::string::npos)
            names.insert(fs::path(line.substr(at)).filename().string());
    }
    return names;
}

bool local_cli_maps_qpdf(std::set<std::string> const& names)
{
    // Matches by prefix because a shared library's file name may go on with a version number after
    // `.so`.
    return std::any_of(names.begin(), names.end(), [](std::string const& name) {
        return name.starts_with("libqpdf.so") || name.starts_with("libquorval_pdf_qpdf.so");
    });
}

class LocalImportCliTest : public ::testing::Test {
protected:
    LocalImportCliTest()
    {
        fs::create_directories(m_universe);
        fs::create_directories(m_picked);
    }

    // Starts the program and opens the universe in it.
    void open_universe(LocalImportCli& cli)
    {
        // Id 0 is used here, so the tests number their own requests from 1. Waiting for this
        // answer ensures that the universe is open before an import is sent.
        cli.send({ { { "id", 0 }, { "cmd", "universe_lock_acquire" },
            { "args", { { "rootPath", m_universe.string() }, { "force", true } } } } });
        auto const opened = cli.answer(0);
        ASSERT_TRUE(opened.has_value());
        ASSERT_TRUE(opened->contains("ok")) << opened->dump();
        ASSERT_EQ((*opened)["ok"]["acquired"], true) << opened->dump();
    }

    // The paper folder an answer names, checked to be a new direct child of
    // the universe named after its UUID, with the answer's every key.
    fs::path checked_folder(LocalCliJson const& answer, std::string_view extension, bool is_pdf)
    {
        // These checks are EXPECT and not ASSERT because a fatal assertion returns without a
        // value, which a function returning a path cannot do.
        EXPECT_EQ(local_cli_keys(answer), kLocalCliResultKeys);
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_EQ(answer["mode"], "local");
        for (char const* key : { "error", "code", "snapshotStatus", "snapshotDetail" })
            EXPECT_TRUE(answer[key].is_null()) << key;
        fs::path const folder = answer["folderPath"].get<std::string>();
        EXPECT_EQ(folder.parent_path(), m_universe);
        auto const id = folder.filename().string();
        // A UUID is 32 hex digits and 4 hyphens, 36 characters in all. Its groups are 8, 4, 4, 4
        // and 12 long, so the third starts at index 8 + 1 + 4 + 1 = 14, and its first digit is the
        // version.
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4') << "a version 4 UUID";
        EXPECT_EQ(answer["metadataPath"], (folder / "metadata.yaml").string());
        auto const stored = folder / (id + "." + std::string(extension));
        // `pdfPath` is filled for PDFs alone. For another type the stored file has the same kind
        // of name, but the answer does not give it.
        if (is_pdf)
            EXPECT_EQ(answer["pdfPath"], stored.string());
        else
            EXPECT_TRUE(answer["pdfPath"].is_null());
        return folder;
    }

    // The one entry of the folder's `attachments.json`, with every key.
    LocalCliJson checked_attachment(fs::path const& folder, std::string_view kind, std::string_view extension,
        std::string_view mime, fs::path const& source)
    {
        auto const file = LocalCliJson::parse(quorval::test::read_text(folder / "attachments.json"));
        EXPECT_EQ(file["version"], 1);
        EXPECT_EQ(file["items"].size(), 1u);
        auto item = file["items"][0];
        EXPECT_EQ(local_cli_keys(item), (std::vector<std::string> { "id", "kind", "path", "url", "title", "isMain",
                                            "order", "mimeType", "addedAt" }));
        EXPECT_EQ(item["id"].get<std::string>().size(), 36u);
        // The attachment has a UUID of its own and does not borrow the paper's, although its file
        // is named after the paper.
        EXPECT_NE(item["id"], folder.filename().string());
        EXPECT_EQ(item["kind"], kind);
        EXPECT_EQ(item["path"], folder.filename().string() + "." + std::string(extension));
        // The address points to the file the user picked, not to the copy in the paper folder.
        EXPECT_EQ(item["url"], "file://" + source.string());
        EXPECT_TRUE(item["title"].is_null());
        EXPECT_EQ(item["isMain"], true);
        EXPECT_EQ(item["order"], 0);
        EXPECT_EQ(item["mimeType"], mime);
        auto const now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch()).count();
        // A time in milliseconds would be about a thousand times larger than `now` and fail here.
        // The lower bound leaves ten minutes for a slow run.
        EXPECT_LE(item["addedAt"].get<std::int64_t>(), now) << "whole seconds";
        EXPECT_GT(item["addedAt"].get<std::int64_t>(), now - 600);
        return item;
    }

    // The two paths below are built from `m_home`, so it has to be declared before them.
    quorval::test::TempHome m_home;
    fs::path m_universe = m_home.root() / "universe";
    fs::path m_picked = m_home.root() / "picked";
};

TEST_F(LocalImportCliTest, ImportsAPdfADocxAndATextFile)
{
    quorval::test::PdfMaker pdf;
    pdf.add_page().text(72, 700, 12, "Body text of the paper, not its title.");
    pdf.info.title = "Sparse Attention for Long Documents";
    // The name has an upper-case extension and could itself pass for a title. The checks expect a
    // stored `.pdf` and the title from the document's properties, so neither may come from this
    // name.
    auto const pdf_source = m_picked / "Sparse_Attention-v2.PDF";
    quorval::test::write_text(pdf_source, pdf.bytes());
    auto const docx_source = m_picked / "draft.docx";
    quorval::test::write_text(docx_source, local_cli_docx());
    auto const text_source = m_picked / "reading_notes-2024.txt";
    quorval::test::write_text(text_source, "Notes on sparse attention.\n");

    LocalImportCli cli;
    open_universe(cli);
    // The first request tests the tidying of values: blanks around the path and the abstract are
    // cut, and four authors become two once the repeated and the empty one are gone. The second
    // shows that a null title counts as not given and that an unknown key is ignored.
    cli.send({
        local_cli_import(1,
            { { "localPath", "  " + pdf_source.string() + " " }, { "parentDir", m_universe.string() },
                { "authors", { " Ann Lee ", "Ann Lee", "", "Bo Chen" } }, { "abstract", "  We study attention. " } }),
        local_cli_import(2, { { "localPath", docx_source.string() }, { "parentDir", m_universe.string() },
                                { "title", nullptr }, { "abstract", nullptr }, { "unknownKey", 1 } }),
        // The array form, with the title given and the trailing members left out.
        local_cli_import(3, LocalCliJson::array({ text_source.string(), m_universe.string(), "Typed Title" })),
    });

    auto const pdf_answer = cli.answer(1);
    auto const docx_answer = cli.answer(2);
    auto const text_answer = cli.answer(3);
    // The program has ended before the folders are examined, so nothing can still be writing to
    // them.
    EXPECT_EQ(cli.finish(), 0);
    ASSERT_TRUE(pdf_answer && docx_answer && text_answer);
    for (auto const* answer : { &*pdf_answer, &*docx_answer, &*text_answer })
        ASSERT_TRUE(answer->contains("ok")) << answer->dump();
    EXPECT_EQ(local_cli_entries(m_universe).size(), 4u) << "three papers and the lock's folder";

    // The PDF: stored under its id with the extension lower-cased, no text
    // file (the pipeline reads PDF text later), the title from the engine.
    auto const pdf_folder = checked_folder((*pdf_answer)["ok"], "pdf", true);
    auto const pdf_id = pdf_folder.filename().string();
    EXPECT_EQ(local_cli_entries(pdf_folder),
        (std::set<std::string> { pdf_id + ".pdf", "metadata.yaml", "attachments.json" }));
    EXPECT_TRUE(quorval::test::read_text(pdf_folder / (pdf_id + ".pdf")).starts_with("%PDF-"));
    // The whole file is compared, so the order of the fields, the quoting and the final newline
    // are all fixed by this text.
    EXPECT_EQ(quorval::test::read_text(pdf_folder / "metadata.yaml"),
        "schema_version: \"1\"\nid: \"" + pdf_id + "\"\ntitle: \"Sparse Attention for Long Documents\"\n"
        "authors:\n  - \"Ann Lee\"\n  - \"Bo Chen\"\nabstract: \"We study attention.\"\n"
        "url: \"file://" + pdf_source.string() + "\"\n");
    checked_attachment(pdf_folder, "pdf", "pdf", "application/pdf", pdf_source);
    EXPECT_TRUE(fs::exists(pdf_source)) << "the picked file stays where it is";

    // The DOCX: title and author from its properties, its text as fulltext.txt.
    auto const docx_folder = checked_folder((*docx_answer)["ok"], "docx", false);
    auto const docx_id = docx_folder.filename().string();
    EXPECT_EQ(local_cli_entries(docx_folder),
        (std::set<std::string> { docx_id + ".docx", "metadata.yaml", "attachments.json", "fulltext.txt" }));
    // The expected bytes come from building the document again, so this check relies on
    // `local_cli_docx` giving the same bytes on each call.
    EXPECT_EQ(quorval::test::read_text(docx_folder / (docx_id + ".docx")), local_cli_docx());
    EXPECT_EQ(quorval::test::read_text(docx_folder / "fulltext.txt"), "Graphs of citations grow.\n");
    // There is no `abstract` line: the null that was sent leaves the field out instead of writing
    // it empty.
    EXPECT_EQ(quorval::test::read_text(docx_folder / "metadata.yaml"),
        "schema_version: \"1\"\nid: \"" + docx_id + "\"\ntitle: \"Citation Graphs at Scale\"\n"
        "authors:\n  - \"Ada Byron\"\nurl: \"file://" + docx_source.string() + "\"\n");
    checked_attachment(docx_folder, "docx", "docx",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document", docx_source);

    // The text file: the typed title wins, no authors, the text kept as is.
    auto const text_folder = checked_folder((*text_answer)["ok"], "txt", false);
    auto const text_id = text_folder.filename().string();
    EXPECT_EQ(local_cli_entries(text_folder),
        (std::set<std::string> { text_id + ".txt", "metadata.yaml", "attachments.json", "fulltext.txt" }));
    EXPECT_EQ(quorval::test::read_text(text_folder / "fulltext.txt"), "Notes on sparse attention.\n");
    // The array form left out the authors and the abstract, and neither field appears in the file.
    EXPECT_EQ(quorval::test::read_text(text_folder / "metadata.yaml"),
        "schema_version: \"1\"\nid: \"" + text_id + "\"\ntitle: \"Typed Title\"\nurl: \"file://" + text_source.string()
            + "\"\n");
    checked_attachment(text_folder, "text", "txt", "text/plain", text_source);
}

TEST_F(LocalImportCliTest, RefusalsAreResultRecordsAndLeaveNothingBehind)
{
    // The extension is accepted here and only the content is wrong, so the refusal must come from
    // looking at the file's first bytes.
    quorval::test::write_text(m_picked / "page.pdf", "<html>not a pdf</html>");
    quorval::test::write_text(m_picked / "data.csv", "a,b\n");
    quorval::test::PdfMaker pdf;
    // One empty page makes a real PDF. The requests that use it are wrong in their parent folder
    // and nothing else.
    pdf.add_page();
    quorval::test::write_text(m_picked / "good.pdf", pdf.bytes());
    // This folder is never created, so its existence at the end would mean that a refused import
    // had made it.
    auto const elsewhere = m_home.root() / "elsewhere";
    auto const missing = (m_picked / "missing.pdf").string();

    // One refused import: a label for failed checks, the arguments to send, and the code and
    // sentence expected back.
    struct LocalCliRefusal {
        char const* name;
        LocalCliJson args;
        char const* code;
        std::string error;
    };
    auto const universe = m_universe.string();
    // Each row has one thing wrong and a usable parent, so the sentence shows which check refused
    // it. A path of blanks counts as empty.
    std::vector<LocalCliRefusal> const refusals = {
        { "blank path", { { "localPath", "  " }, { "parentDir", universe } }, "parse-error", "local_path is empty" },
        { "relative path", { { "localPath", "picked/good.pdf" }, { "parentDir", universe } }, "parse-error",
            "local_path must be an absolute path" },
        { "missing file", { { "localPath", missing }, { "parentDir", universe } }, "not-found", "file not found: " + missing },
        { "unsupported type", { { "localPath", (m_picked / "data.csv").string() }, { "parentDir", universe } },
            "parse-error", "unsupported file type (supported: pdf, docx, xlsx/xls, pptx, epub, txt/md)" },
        { "not a PDF", { { "localPath", (m_picked / "page.pdf").string() }, { "parentDir", universe } }, "parse-error",
            "selected file is not a PDF (missing %PDF- header)" },
    };

    LocalImportCli cli;
    open_universe(cli);
    std::vector<LocalCliJson> requests;
    // Ids are row numbers plus one. Five rows take 1 to 5, `missing_key` is 6, and the argument
    // faults run from 6 to 10, well below the fixed ids 100 and 101.
    for (std::size_t i = 0; i < refusals.size(); ++i)
        requests.push_back(local_cli_import(static_cast<int>(i + 1), refusals[i].args));
    // Argument faults are the command's own error sentence, not a record.
    int const missing_key = static_cast<int>(refusals.size() + 1);
    requests.push_back(local_cli_import(missing_key, { { "localPath", missing } }));
    // `array` is spelled out because a bare braced list may be read by the JSON library as an
    // object or as a plain copy of its one element.
    requests.push_back(local_cli_import(missing_key + 1, LocalCliJson::array({ missing })));
    requests.push_back(
        local_cli_import(missing_key + 2, { { "localPath", missing }, { "parentDir", universe }, { "authors", "Ann" } }));
    // A null is refused for `authors`, while the import test above sends null for `title` and
    // `abstract` and succeeds.
    requests.push_back(
        local_cli_import(missing_key + 3, { { "localPath", missing }, { "parentDir", universe }, { "authors", nullptr } }));
    // Six elements, one more than the five the command takes. The null title and the empty author
    // list hold their places so that only the length is at fault.
    requests.push_back(local_cli_import(
        missing_key + 4, LocalCliJson::array({ missing, universe, nullptr, LocalCliJson::array(), nullptr, 1 })));
    // A parent outside every open universe is refused before the import starts.
    requests.push_back(local_cli_import(100, { { "localPath", (m_picked / "good.pdf").string() }, { "parentDir", elsewhere.string() } }));
    // As text this path starts with the universe's own, yet it leads to the folder next to it. A
    // plain comparison of prefixes would accept it, so the `..` has to be resolved first.
    requests.push_back(
        local_cli_import(101, { { "localPath", (m_picked / "good.pdf").string() }, { "parentDir", universe + "/../elsewhere" } }));
    cli.send(requests);

    for (std::size_t i = 0; i < refusals.size(); ++i) {
        SCOPED_TRACE(refusals[i].name);
        auto const answer = cli.answer(static_cast<int>(i + 1));
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(answer->contains("ok")) << answer->dump();
        auto const& record = (*answer)["ok"];
        // A refusal has the same nine keys in the same order as a success; six of them are null.
        EXPECT_EQ(local_cli_keys(record), kLocalCliResultKeys);
        EXPECT_EQ(record["ok"], false);
        EXPECT_EQ(record["error"], refusals[i].error);
        EXPECT_EQ(record["code"], refusals[i].code);
        for (char const* key : { "mode", "folderPath", "pdfPath", "metadataPath", "snapshotStatus", "snapshotDetail" })
            EXPECT_TRUE(record[key].is_null()) << key;
    }
    for (auto const& [id, parent] : { std::pair { 100, elsewhere.string() }, std::pair { 101, universe + "/../elsewhere" } }) {
        auto const answer = cli.answer(id);
        ASSERT_TRUE(answer.has_value());
        // The sentence repeats the parent as it was sent, with the `..` still in it.
        EXPECT_EQ((*answer)["error"], "access denied: `parentDir` is not inside an open universe: " + parent) << answer->dump();
    }
    std::string const prefix = "invalid args `args` for command `manual_import_local_pdf`: ";
    std::pair<int, std::string> const faults[] = {
        { missing_key, prefix + "missing field `parentDir`" },
        { missing_key + 1, prefix + "invalid length 1, expected struct LocalPdfImportArgs with 5 elements" },
        { missing_key + 2, prefix + "invalid type: string \"Ann\", expected a sequence" },
        { missing_key + 3, prefix + "invalid type: null, expected a sequence" },
        { missing_key + 4, prefix + "invalid length 6, expected fewer elements in array" },
    };
    for (auto const& [id, error] : faults) {
        SCOPED_TRACE(error);
        auto const answer = cli.answer(id);
        ASSERT_TRUE(answer.has_value());
        // An answer without an `error` key gives an empty string here, so an import that wrongly
        // succeeds shows up as a failed comparison.
        EXPECT_EQ(answer->value("error", ""), error) << answer->dump();
    }
    EXPECT_EQ(cli.finish(), 0);
    // Only the folder that came with opening the universe is left; none of the refused imports
    // added one.
    EXPECT_EQ(local_cli_entries(m_universe), (std::set<std::string> { ".orvantis" }));
    EXPECT_FALSE(fs::exists(elsewhere));
}

// qpdf and what it brings are the compressor's alone: the program starts and
// answers without them, and the PDF import's compression opens them.
TEST_F(LocalImportCliTest, OpensQpdfOnlyForTheFirstCompression)
{
    quorval::test::PdfMaker pdf;
    pdf.add_page().text(72, 700, 12, "A page to import.");
    auto const pdf_source = m_picked / "paper.pdf";
    quorval::test::write_text(pdf_source, pdf.bytes());

    LocalImportCli cli;
    open_universe(cli);
    // Taken after the universe is open, so start-up and a first answered command are both covered
    // by the check that follows.
    auto const started = local_cli_mapped_files(cli.pid());
    // This proves that the maps could be read. An empty set would satisfy the next check without
    // showing anything.
    EXPECT_TRUE(started.contains(fs::path(QV_CLI_PATH).filename().string())) << "the maps are the program's";
    EXPECT_FALSE(local_cli_maps_qpdf(started));

    cli.send({ local_cli_import(1, { { "localPath", pdf_source.string() }, { "parentDir", m_universe.string() } }) });
    auto const imported = cli.answer(1);
    ASSERT_TRUE(imported.has_value());
    ASSERT_EQ((*imported)["ok"].value("ok", false), true) << imported->dump();
    // The import answers after its compression has run.
    auto const after = local_cli_mapped_files(cli.pid());
    // Both libraries must now be mapped: the project's own and the qpdf it works with. The helper
    // used above is true for either one, which is too weak a check here.
    EXPECT_TRUE(after.contains("libquorval_pdf_qpdf.so"));
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](std::string const& name) {
        return name.starts_with("libqpdf.so");
    }));
    EXPECT_EQ(cli.finish(), 0);
}

} // namespace
