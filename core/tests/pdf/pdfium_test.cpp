/*
 * Checks how PDFium is searched for, loaded and used inside a scope, mostly against a real library
 * named by PDFIUM_DYNAMIC_LIB_PATH. A helper gives a search whose places are empty under a
 * temporary folder, and the tests fill in the places they are about, often with symbolic links to
 * the real library. Documents are assembled as raw PDF bytes, so their text, sizes and properties
 * are known exactly. Outcomes are read from the load status, from the result a scope returns, or
 * from captured log records. Tests that need the real library skip themselves when it is absent.
 */
#include "pdf/pdfium.h"

#include "base/log_output.h"
#include "base/runtime.h"
#include "pdf/pdfium_api.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace quorval::pdf {
namespace {

namespace fs = std::filesystem;

// The library the build copied beside the programs, handed to the tests
// through their environment.
std::optional<fs::path> pdfium_test_real_library()
{
    // An unset variable and one that names a folder or a missing file all give nothing, so a stale
    // setting skips the tests instead of failing them.
    char const* value = std::getenv("PDFIUM_DYNAMIC_LIB_PATH");
    if (!value || !fs::is_regular_file(value))
        return std::nullopt;
    return fs::path(value);
}

// Declares `variable` as the library's path or skips the test. GTEST_SKIP returns from the
// enclosing function, so the macro belongs directly in a test body, not in a helper or a lambda
// with a result. The pasted `_found` name keeps the optional apart from the path and lets the path
// be declared at the test's own scope.
#define QV_REQUIRE_PDFIUM(variable)                                                                     \
    auto const variable##_found = pdfium_test_real_library();                                          \
    if (!variable##_found)                                                                              \
        GTEST_SKIP() << "PDFIUM_DYNAMIC_LIB_PATH names no library: run scripts/install-deps and build"; \
    fs::path const variable = *variable##_found

// A search that finds nothing unless the test puts files in its places.
PdfiumSearch pdfium_test_empty_search(fs::path const& root)
{
    // The program folder is named but not created, the system name is one no loader should
    // resolve, and env_path and user_locations keep their defaults. A test that sets one field
    // therefore knows that a hit came from that field.
    PdfiumSearch search;
    search.program_folder = root / "program";
    search.system_name = "libquorval-no-such-pdfium.so";
    return search;
}

// A small PDF with a correct cross-reference table: one page per text, each
// page 200 x 100 points with its text at (20, 50), and an information
// dictionary holding `info` (raw PDF dictionary entries, may be empty).
std::string pdfium_test_pdf(std::vector<std::string> const& page_texts, std::string const& info = "/Title (Hello title)")
{
    // Objects are kept in number order: index 0 is object 1. The references written below, such as
    // `3 0 R` for the font, hold only while this order does.
    std::vector<std::string> objects;
    std::string kids;
    std::size_t const page_count = page_texts.size();
    // 1 catalog, 2 pages, 3 font, 4 info, then page and content pairs.
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    // Pages take the odd numbers from 5 and their contents the even numbers after them. Two pages
    // give "5 0 R 7 0 R " here, with contents in objects 6 and 8.
    for (std::size_t i = 0; i < page_count; ++i)
        kids += std::to_string(5 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_count) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    objects.push_back("<< " + info + " >>");
    for (std::size_t i = 0; i < page_count; ++i) {
        // Pushed page first, then content, to match the numbering in the kids list. For i = 1 this
        // is object 7 and it points to content object 8.
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents "
            + std::to_string(6 + 2 * i) + " 0 R >>");
        // The text lands unescaped inside a PDF string in parentheses, so callers must pass no
        // backslash and no unbalanced parenthesis.
        std::string const content = "BT /F1 12 Tf 20 50 Td (" + page_texts[i] + ") Tj ET";
        // Length counts the content alone, without the line feed before endstream. For "Hello" the
        // content is the whole operator string from BT to ET, not just the five letters.
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Must be taken before the object is appended: the cross-reference table needs the byte
        // where "N 0 obj" begins.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    // The table's own offset, needed after startxref at the end, so it is noted before the table
    // is written.
    std::size_t const xref = pdf.size();
    // The count is one more than the objects because entry 0 heads the list of free objects. One
    // page makes 6 objects and a table of 7 entries.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        // An entry is exactly 20 bytes: 10 digits, a space, 5 digits, a space, the letter n, a
        // space and a line feed. The 21st byte holds the terminator of snprintf. Readers find
        // entries by multiplying, so the width may not change.
        char entry[21];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info 4 0 R >>\nstartxref\n"
        + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Which file the scope loaded, from the debug record the search writes.
std::optional<std::string> pdfium_test_loaded_file(PdfiumSearch const& search, std::string* failure = nullptr)
{
    // The capture has to exist before the load, or the record would be written with nothing there
    // to collect it.
    log::ScopedCapture capture;
    // The status is empty on success and holds the failure text otherwise, so a true value here is
    // the bad case.
    auto status = pdfium_load_status(search);
    if (status) {
        if (failure)
            *failure = *status;
        return std::nullopt;
    }
    auto const records = capture.sink().find("pdfium loaded", "orvantis_core::pdf");
    // A missing or repeated record gives a text that equals no path. The caller then fails on the
    // comparison and not with a misleading load failure.
    if (records.size() != 1 || !records[0].field("path"))
        return std::string("(no record)");
    return *records[0].field("path");
}

// Makes the link's parent folders as needed. The link itself must not exist yet: create_symlink
// throws if it does, so loops that reuse a place clear it first.
void pdfium_test_link(fs::path const& target, fs::path const& link)
{
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// Each row takes away the winner of the row before and leaves every later place filled, so the
// rows together prove the whole order and not just that each place works.
TEST(PdfiumSearch, LoadsTheFirstCandidateThatExistsInTheFixedOrder)
{
    QV_REQUIRE_PDFIUM(real);
    test::TempFolder root("pdfium-order");
    fs::path const program = root.path() / "program";
    fs::path const user = root.path() / "data" / "PDFium" / "libpdfium.so";
    fs::path const env_copy = root.path() / "env" / "libpdfium.so";
    pdfium_test_link(real, env_copy);

    // `present` lists the files linked for the row, and the two flags switch on the places that
    // are not files under the program or user folder.
    struct OrderCase {
        char const* name;
        std::vector<fs::path> present;
        bool with_env;
        bool system_resolves;
        fs::path want;
    };
    OrderCase const cases[] = {
        { "program binaries first", { program / "binaries/libpdfium.so", program / "resources/binaries/libpdfium.so", user },
          true, true, program / "binaries/libpdfium.so" },
        { "then program resources", { program / "resources/binaries/libpdfium.so", user }, true, true,
          program / "resources/binaries/libpdfium.so" },
        { "then the variable", { user }, true, true, env_copy },
        { "then the system loader", { user }, false, true, real },
        { "then the user location", { user }, false, false, user },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the links of the previous row. remove_all deletes a symbolic link itself and does
        // not follow it, so the real library stays untouched.
        fs::remove_all(program);
        fs::remove_all(user.parent_path());
        for (auto const& file : c.present)
            pdfium_test_link(real, file);
        auto search = pdfium_test_empty_search(root.path());
        search.user_locations = { user };
        if (c.with_env)
            search.env_path = env_copy.string();
        // A full path serves as the system name, so the loader step resolves without a PDFium
        // installed on the machine. That is why this row wants `real` and the others a link's
        // path.
        if (c.system_resolves)
            search.system_name = real.string();
        std::string failure;
        auto loaded = pdfium_test_loaded_file(search, &failure);
        ASSERT_TRUE(loaded) << failure;
        // The links all lead to one library, so only the recorded path, which is the link's own
        // and not its target, can tell the places apart.
        EXPECT_EQ(*loaded, c.want.string());
    }
}

// A candidate from the program folder or the variable that exists but cannot be used ends the
// search with its own message. Later places are not consulted, so a broken installation is
// reported and not hidden by another copy.
TEST(PdfiumSearch, EachFailureNamesItsCandidateAndWhy)
{
    QV_REQUIRE_PDFIUM(real);
    test::TempFolder root("pdfium-fail");
    fs::path const program = root.path() / "program";
    fs::path const bundled = program / "binaries" / "libpdfium.so";
    fs::path const text_file = root.path() / "text" / "libpdfium.so";
    fs::path const folder = root.path() / "folder" / "libpdfium.so";
    fs::path const fake = QV_FAKE_PDFIUM_PATH;
    test::write_text(text_file, "not a library\n");
    // A folder that bears the library's file name: the path exists, yet it cannot be loaded.
    fs::create_directories(folder);

    enum class Place { Bundled, Env };
    struct FailureCase {
        char const* name;
        Place place;
        fs::path file;
        // Empty where the wording comes from outside and is left open. Otherwise it is the
        // complete reason, as the check below compares for equality.
        std::string reason_contains;
    };
    FailureCase const cases[] = {
        { "bundled text file", Place::Bundled, text_file, "" },
        { "bundled folder", Place::Bundled, folder, "" },
        { "bundled library without every entry point", Place::Bundled, fake, "missing entry point FPDF_GetLastError" },
        { "variable names a text file", Place::Env, text_file, "" },
        { "variable names a folder", Place::Env, folder, "" },
        { "variable names a library without every entry point", Place::Env, fake,
          "missing entry point FPDF_GetLastError" },
        { "variable is relative", Place::Env, "libpdfium.so", "the path is not absolute" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A link left by an earlier row would make create_symlink throw, and in the rows about the
        // variable it would be found first.
        fs::remove_all(program);
        auto search = pdfium_test_empty_search(root.path());
        // A good library further on must not rescue a failed candidate.
        search.system_name = real.string();
        search.user_locations = { real };
        std::string prefix;
        if (c.place == Place::Bundled) {
            pdfium_test_link(c.file, bundled);
            // The variable names a good library too, so the bundled failure has every later place
            // available to it and must still win.
            search.env_path = real.string();
            prefix = "bundled PDFium at " + bundled.string() + " failed: ";
        } else {
            search.env_path = c.file.string();
            // The variable's value is quoted as given. The relative row expects
            // "PDFIUM_DYNAMIC_LIB_PATH=libpdfium.so failed: the path is not absolute".
            prefix = "PDFIUM_DYNAMIC_LIB_PATH=" + c.file.string() + " failed: ";
        }
        auto const status = pdfium_load_status(search);
        ASSERT_TRUE(status);
        // An assertion and not an expectation, because substr below throws when the status is
        // shorter than the prefix.
        ASSERT_TRUE(status->starts_with(prefix)) << *status;
        std::string const reason = status->substr(prefix.size());
        EXPECT_FALSE(reason.empty());
        if (!c.reason_contains.empty()) {
            EXPECT_EQ(reason, c.reason_contains);
        }
    }
}

TEST(PdfiumSearch, NothingAnywhereGivesTheInstallMessage)
{
    test::TempFolder root("pdfium-none");
    auto search = pdfium_test_empty_search(root.path());
    // The whole message is pinned, line feeds included. With no user locations the list is printed
    // as an empty pair of brackets, and the variable is named even though it is unset.
    EXPECT_EQ(pdfium_load_status(search),
              "PDFium binary not found.\nTried: $PDFIUM_DYNAMIC_LIB_PATH, system loader, [].\n"
              "Install via README's \"PDFium binary\" section, then restart the app.\n"
              "Last error: PDFium not found on system path");

    // Locations that do not exist are listed, quoted and escaped, and skipped.
    search.user_locations = { root.path() / "a\"b\\c" / "libpdfium.so", root.path() / "d" / "libpdfium.so" };
    auto const status = pdfium_load_status(search);
    ASSERT_TRUE(status);
    std::string const root_text = root.path().string();
    EXPECT_NE(status->find("system loader, [\"" + root_text + "/a\\\"b\\\\c/libpdfium.so\", \"" + root_text
                  + "/d/libpdfium.so\"].\n"),
              std::string::npos)
        << *status;
    // Locations that do not exist leave the last error as it was, so the system loader's failure
    // is still the one shown.
    EXPECT_TRUE(status->ends_with("\nLast error: PDFium not found on system path")) << *status;
}

// Unlike a bundled library or the variable, a user location that fails does not end the search:
// the next one is tried, and the general message closes with the latest failure.
TEST(PdfiumSearch, AUserLocationThatFailsGivesTheLastError)
{
    test::TempFolder root("pdfium-user");
    fs::path const broken = root.path() / "first" / "PDFium" / "libpdfium.so";
    fs::path const fake_copy = root.path() / "second" / "PDFium" / "libpdfium.so";
    test::write_text(broken, "not a library\n");
    pdfium_test_link(QV_FAKE_PDFIUM_PATH, fake_copy);
    auto search = pdfium_test_empty_search(root.path());
    // The order matters: the text file fails first, then the library that lacks an entry point.
    // Seeing the second error shows that the search went on after the first.
    search.user_locations = { broken, fake_copy };
    auto const status = pdfium_load_status(search);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("PDFium binary not found.\nTried: $PDFIUM_DYNAMIC_LIB_PATH, system loader, [\""
                                    + broken.string() + "\", \"" + fake_copy.string() + "\"].\n"))
        << *status;
    // Both were tried; the last one's error is kept.
    EXPECT_TRUE(status->ends_with("\nLast error: missing entry point FPDF_GetLastError")) << *status;

    search.user_locations = { broken };
    auto const only_broken = pdfium_load_status(search);
    ASSERT_TRUE(only_broken);
    // With one broken location the loader's own wording is not fixed, so the test only rules out
    // that the earlier system path error was kept.
    EXPECT_EQ(only_broken->find("PDFium not found on system path"), std::string::npos) << *only_broken;
}

// Looks three times with one unchanged search: absent, present, absent again. Neither a failure
// nor a success may be remembered between calls, so that a user can install the library without a
// restart.
TEST(PdfiumSearch, ALibraryPlacedWhileRunningIsUsedByTheNextScope)
{
    QV_REQUIRE_PDFIUM(real);
    test::TempFolder root("pdfium-late");
    auto search = pdfium_test_empty_search(root.path());
    fs::path const bundled = *search.program_folder / "binaries" / "libpdfium.so";
    EXPECT_TRUE(pdfium_load_status(search));
    pdfium_test_link(real, bundled);
    EXPECT_EQ(pdfium_load_status(search), std::nullopt);
    fs::remove(bundled);
    EXPECT_TRUE(pdfium_load_status(search));
}

// `variables` is the complete environment of the row: a name not in the map counts as unset. An
// empty want_env_path means the variable is expected to be ignored.
struct EnvironmentCase {
    char const* name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> want_env_path;
    std::vector<fs::path> want_user_locations;
};

TEST(PdfiumSearch, ReadsItsPlacesFromTheEnvironment)
{
    // Values that are empty, relative or not valid UTF-8 count as unset. With XDG_DATA_HOME "data"
    // and HOME "/home/u" the search falls back to /home/u/.local/share, and with HOME "home" as
    // well no location is left. The row with the byte ff has no HOME, so nothing replaces the
    // dropped value.
    EnvironmentCase const cases[] = {
        { "XDG_DATA_HOME wins", { { "XDG_DATA_HOME", "/data" }, { "HOME", "/home/u" } }, std::nullopt,
          { "/data/PDFium/libpdfium.so" } },
        { "default under HOME", { { "HOME", "/home/u" } }, std::nullopt, { "/home/u/.local/share/PDFium/libpdfium.so" } },
        { "relative XDG_DATA_HOME ignored", { { "XDG_DATA_HOME", "data" }, { "HOME", "/home/u" } }, std::nullopt,
          { "/home/u/.local/share/PDFium/libpdfium.so" } },
        { "no usable folder", { { "XDG_DATA_HOME", "" }, { "HOME", "home" } }, std::nullopt, {} },
        { "not UTF-8", { { "XDG_DATA_HOME", "/d\xff" } }, std::nullopt, {} },
        { "variable kept as given", { { "PDFIUM_DYNAMIC_LIB_PATH", "/opt/p/libpdfium.so" } }, "/opt/p/libpdfium.so",
          {} },
        { "variable not UTF-8", { { "PDFIUM_DYNAMIC_LIB_PATH", "/opt/\xfe.so" } }, std::nullopt, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const search = PdfiumSearch::from_environment(fixed_environment(c.variables), fs::path("/usr/lib/q"));
        EXPECT_EQ(search.program_folder, fs::path("/usr/lib/q"));
        EXPECT_EQ(search.env_path, c.want_env_path);
        EXPECT_EQ(search.system_name, "libpdfium.so");
        EXPECT_EQ(search.user_locations, c.want_user_locations);
    }
    // A relative program folder is dropped, as it would otherwise depend on the current directory.
    EXPECT_EQ(PdfiumSearch::from_environment(fixed_environment({}), fs::path("relative")).program_folder, std::nullopt);
}

TEST(PdfiumScope, TwoScopesStartedTogetherRunOneAfterTheOther)
{
    QV_REQUIRE_PDFIUM(real);
    test::TempFolder root("pdfium-scopes");
    auto search = pdfium_test_empty_search(root.path());
    search.env_path = real.string();
    // `inside` counts the scopes open at this moment and `most_inside` keeps the highest count
    // seen.
    std::atomic<int> inside { 0 };
    std::atomic<int> most_inside { 0 };
    std::promise<void> go;
    // A shared future, because both threads wait on it and a plain future can be waited for and
    // read by one owner only.
    std::shared_future<void> start = go.get_future().share();
    auto run = [&] {
        start.wait();
        return run_pdfium_scope(search, [&](Pdfium const&) {
            int const now = ++inside;
            int seen = most_inside.load();
            // Raises the maximum without a lock. When another thread changed it in between, the
            // exchange fails and reloads `seen`, and the loop ends once the stored value is at
            // least `now`.
            while (now > seen && !most_inside.compare_exchange_weak(seen, now)) { }
            // Holds the scope open long enough for the other thread to enter, if it could. Without
            // the pause two scopes might miss each other by luck.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            --inside;
        });
    };
    // The async policy is essential: a deferred task would run inside get(), one after the other,
    // and the test would pass without showing anything.
    auto first = std::async(std::launch::async, run);
    auto second = std::async(std::launch::async, run);
    go.set_value();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // One, not two, means the scopes never overlapped; one, not zero, means the work did run.
    EXPECT_EQ(most_inside.load(), 1);
}

// The load error takes the place of the callback's result, in the same Result type, so a caller
// handles both in one way.
TEST(PdfiumScope, ALoadFailureIsReturnedAndTheWorkDoesNotRun)
{
    test::TempFolder root("pdfium-noscope");
    bool ran = false;
    auto const result = with_pdfium(pdfium_test_empty_search(root.path()), [&](Pdfium const&) -> Result<int> {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("PDFium binary not found.")) << result.error();
    EXPECT_FALSE(ran);
}

// Gives every test a fresh folder and a search that reaches the real library through the
// variable's place. A skip in SetUp also keeps the test body from running, so the tests need no
// check of their own.
class PdfiumOpenCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto real = pdfium_test_real_library();
        if (!real)
            GTEST_SKIP() << "PDFIUM_DYNAMIC_LIB_PATH names no library: run scripts/install-deps and build";
        m_search = pdfium_test_empty_search(m_root.path());
        m_search.env_path = real->string();
    }

    // Puts the bytes in the test's folder and returns the full path, so that a case table can
    // create its file in place.
    fs::path write(std::string const& name, std::string const& bytes)
    {
        test::write_text(m_root.path() / name, bytes);
        return m_root.path() / name;
    }

    test::TempFolder m_root { "pdfium-open" };
    PdfiumSearch m_search;
};

TEST_F(PdfiumOpenCheck, AcceptsAPdfAndRejectsDamagedOnesWithTheirKind)
{
    // The password case needs a file from the shared fixtures, as pdfium_test_pdf cannot encrypt.
    auto const password_fixture
        = quorval::test::shared_fixture("fixtures/pdf/encrypted-userpw-aes256_r6-user-password.pdf");
    struct OpenCase {
        char const* name;
        fs::path file;
        std::optional<PdfiumErrorKind> error; // Nothing: it opens.
    };
    std::vector<OpenCase> cases = {
        { "good", write("good.pdf", pdfium_test_pdf({ "Hello" })), std::nullopt },
        { "damaged body", write("damaged.pdf", "%PDF-1.7\n\x01\x02 this is not a PDF body at all\n"),
          PdfiumErrorKind::format },
        { "not a PDF", write("notes.pdf", "plain text\n"), PdfiumErrorKind::format },
        { "missing file", m_root.path() / "missing.pdf", PdfiumErrorKind::file },
        { "folder", m_root.path(), PdfiumErrorKind::file },
    };
    if (fs::exists(password_fixture))
        cases.push_back({ "user password", password_fixture, PdfiumErrorKind::password });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every kind of open failure, a missing file included, must make the check refuse the
        // path. The scope below then tells which kind it was.
        EXPECT_EQ(pdfium_accepts_pdf(c.file, m_search), !c.error);
        auto const opened = with_pdfium(m_search, [&](Pdfium const& pdfium) -> Result<std::uint16_t> {
            // A failed open leaves the lambda here, and its text arrives unchanged as the error of
            // with_pdfium.
            auto document = QV_TRY(pdfium.open_file(c.file));
            return document.page_count();
        });
        if (!c.error) {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(*opened, 1);
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), "pdfium load_pdf_from_file: " + describe(*c.error));
        }
    }
    // Comes last so that an absent fixture cannot keep the other cases from being checked.
    QV_NEED_SHARED_FIXTURE(password_fixture);
}

// The second check is the control: the same bytes under a plain name are refused, so the first
// answer must come from the name and not from the content.
TEST_F(PdfiumOpenCheck, APathThatIsNotUtf8IsAcceptedUnopened)
{
    // The file holds no PDF, so it would be rejected if it were opened.
    fs::path const file = write("bad-\xff-name.pdf", "not a PDF\n");
    EXPECT_TRUE(pdfium_accepts_pdf(file, m_search));
    EXPECT_FALSE(pdfium_accepts_pdf(write("plain.pdf", "not a PDF\n"), m_search));
}

TEST_F(PdfiumOpenCheck, RunsOnTheBlockingPool)
{
    // The asynchronous form searches as the process does: the test's
    // environment names the library.
    rt::Runtime runtime;
    std::promise<bool> answer;
    pdfium_accepts_pdf_async(runtime, write("damaged.pdf", "%PDF-1.4\ngarbage\n"),
                             [&](bool accepted) { answer.set_value(accepted); });
    // Waits for the callback. A false answer also proves that the engine was loaded, since without
    // one every file is accepted.
    EXPECT_FALSE(answer.get_future().get());
}

// Has a suite name of its own because googletest does not allow TEST and TEST_F in one suite. It
// needs no library, so it does not use the fixture that skips.
TEST(PdfiumOpenCheckWithoutEngine, AcceptsEverythingAndLogsTheFailureOnce)
{
    test::TempFolder root("pdfium-open-none");
    auto const search = pdfium_test_empty_search(root.path());
    test::write_text(root.path() / "junk.pdf", "junk");
    // The note that the failure was logged outlives a single call, so an earlier test could have
    // used it up. Without this reset the count below would depend on the order of the tests.
    forget_pdfium_failure_logged();
    log::ScopedCapture capture;
    EXPECT_TRUE(pdfium_accepts_pdf(root.path() / "junk.pdf", search));
    EXPECT_TRUE(pdfium_accepts_pdf(root.path() / "missing.pdf", search));
    auto const records = capture.sink().find(
        "pdfium failed to load - PDF integrity checks, text and figure extraction are disabled until this is fixed",
        "orvantis_core::pdf");
    // Two calls failed to load, yet one record is wanted, so checking many files does not flood
    // the log.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    ASSERT_TRUE(records[0].field("error"));
    // The search has not changed, so asking again gives the same text that was logged.
    EXPECT_EQ(*records[0].field("error"), pdfium_load_status(search));
}

TEST_F(PdfiumOpenCheck, DocumentsGiveTheirPropertiesPagesTextAndImages)
{
    // Creator is a hexadecimal string in UTF-16 with a byte order mark: 00E9 is é, the pair D83D
    // DE00 is U+1F600, and D800 stands without its partner and becomes U+FFFD.
    std::string const pdf = pdfium_test_pdf({ "Hello page one", "Second" },
                                            "/Title (Hello title) /Producer () /Creator <FEFF00E9D83DDE00D800>");
    fs::path const file = write("doc.pdf", pdf);
    auto const checked = with_pdfium(m_search, [&](Pdfium const& pdfium) -> Result<void> {
        auto document = QV_TRY(pdfium.open_file(file));
        EXPECT_EQ(document.meta_text("Title"), "Hello title");
        EXPECT_EQ(document.meta_text("Producer"), std::nullopt); // Empty value.
        EXPECT_EQ(document.meta_text("Author"), std::nullopt); // Missing key.
        EXPECT_EQ(document.meta_text("Creator"), "\u00e9\U0001F600\uFFFD"); // A lone surrogate replaced.
        EXPECT_EQ(document.page_count(), 2);
        // Pages count from 0, so with two pages index 2 is the first one out of range.
        EXPECT_FALSE(document.page(2));
        auto page = document.page(1);
        // An ASSERT macro returns void and cannot be used in a lambda with a result, so a missing
        // page is reported as an error, which the final assertion prints.
        if (!page)
            return std::unexpected(std::string("no page 1"));
        EXPECT_FLOAT_EQ(page->width(), 200);
        EXPECT_FLOAT_EQ(page->height(), 100);
        auto const box = page->media_box();
        EXPECT_TRUE(box && box->left == 0 && box->bottom == 0 && box->right == 200 && box->top == 100);
        EXPECT_EQ(QV_TRY(page->text()), "Second");

        auto first = document.page(0);
        if (!first)
            return std::unexpected(std::string("no page 0"));
        // The two scales differ on purpose: 200 points by 2 and 100 points by 1 give 400 x 100
        // pixels, which would expose swapped axes.
        auto const image = QV_TRY(first->render(2, 1));
        EXPECT_EQ(image.width, 400);
        EXPECT_EQ(image.height, 100);
        EXPECT_EQ(image.pixels.size(), 400u * 100u * 4u);
        // White paper in RGBA order, and dark text somewhere on it.
        EXPECT_EQ(std::vector<std::uint8_t>(image.pixels.begin(), image.pixels.begin() + 4),
                  (std::vector<std::uint8_t> { 255, 255, 255, 255 }));
        bool dark = false;
        // Steps four bytes at a time, one pixel, and leaves the alpha byte out of the test for
        // darkness.
        for (std::size_t i = 0; i < image.pixels.size(); i += 4)
            dark = dark || (image.pixels[i] < 100 && image.pixels[i + 1] < 100 && image.pixels[i + 2] < 100);
        EXPECT_TRUE(dark);

        // The same document from memory; the raw API reads the same text.
        auto const* bytes = reinterpret_cast<std::byte const*>(pdf.data());
        auto in_memory = QV_TRY(pdfium.open_bytes({ bytes, pdf.size() }));
        auto memory_page = in_memory.page(0);
        if (!memory_page)
            return std::unexpected(std::string("no page 0 in memory"));
        auto const& api = memory_page->api();
        FPDF_TEXTPAGE text_page = api.FPDFText_LoadPage(static_cast<FPDF_PAGE>(memory_page->handle()));
        // "Hello page one" has 14 characters, the two spaces included.
        EXPECT_EQ(api.FPDFText_CountChars(text_page), 14);
        EXPECT_EQ(api.FPDFText_GetUnicode(text_page, 0), 'H');
        EXPECT_NEAR(api.FPDFText_GetFontSize(text_page, 0), 12, 0.01);
        // A text page loaded through the raw API has to be closed by hand, and while its page is
        // still open.
        api.FPDFText_ClosePage(text_page);
        return {};
    });
    ASSERT_TRUE(checked) << checked.error();
}

// Bytes have no file behind them, so the error lacks the "pdfium load_pdf_from_file: " context
// that open_file puts before the kind.
TEST_F(PdfiumOpenCheck, BytesThatAreNoPdfFailWithTheKindAlone)
{
    std::string const junk = "%PDF-1.4\nnothing\n";
    auto const result = with_pdfium(m_search, [&](Pdfium const& pdfium) -> Result<void> {
        QV_TRY(pdfium.open_bytes({ reinterpret_cast<std::byte const*>(junk.data()), junk.size() }));
        return {};
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), describe(PdfiumErrorKind::format));
}

} // namespace
} // namespace quorval::pdf
