/*
 * Checks how reference data is read from disk and saved: a stored copy in the documents directory
 * comes before the bundled one in the resource directory, and a copy that is refused is reported
 * in one line. Each test puts files into its own temporary tree, passes a Paths pair to the static
 * functions of an Entry type, and compares the returned bytes, text or JSON with what it expects.
 * Reads report to the console and saves to the log sink, so a test looks at the sink of the
 * operation it ran. Captured lines pile up across calls, so a test clears them before it counts
 * again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "files.hpp"
#include "support/temp_dir.hpp"
#include "vellble/refdata/entry.hpp"
#include "vellble/testing/capturing_console.hpp"

namespace vellble {
namespace {

namespace fs = std::filesystem;
using test::readWhole;
using test::text;
using test::writeFile;

// A documents directory and a resource directory of its own for each test.
class LocalFiles : public ::testing::Test {
  protected:
    // Members are initialised in the order they are declared: the directories are built from root,
    // and paths from the directories. Moving root below them would read it before it is
    // constructed.
    test::TempDir root;
    fs::path documents = root / "documents";
    fs::path resources = root / "resources";
    Paths paths{documents, resources};
    CapturingConsole console;
    std::vector<std::string> logged;
    // The view is copied into a string because it need not outlive the call. The lambda holds
    // this, so the sink must not be used after the fixture is gone.
    LineSink log = [this](std::string_view line) { logged.emplace_back(line); };

    // Both directories exist but are empty when a test starts, so a lookup finds nothing until the
    // test writes a file. A test that needs a missing directory builds its own Paths.
    void SetUp() override {
        fs::create_directories(documents);
        fs::create_directories(resources);
    }
    Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
};

TEST_F(LocalFiles, FileNames) {
    // The names are spelled out because they follow no common pattern: they cannot be derived from
    // the type names, and changing one would leave a copy stored under the old name unfound.
    EXPECT_EQ(Entry::TC::FILE_FULL_NAME(), "bttcs.json");
    EXPECT_EQ(Entry::Location::FILE_FULL_NAME(), "locations.json");
    EXPECT_EQ(Entry::Events::FILE_FULL_NAME(), "event.json");
    EXPECT_EQ(Entry::Graphs::FILE_FULL_NAME(), "graph.json");
    EXPECT_EQ(Entry::Encryption::FILE_FULL_NAME(), "encryption.json");
    EXPECT_EQ(Entry::GraphData::FILE_FULL_NAME(), "GraphData.zip");
    EXPECT_EQ(Entry::TC::Checksum::FILE_FULL_NAME(), "TC_Checksum.txt");
    EXPECT_EQ(Entry::Location::Checksum::FILE_FULL_NAME(), "Location_Checksum.txt");
    EXPECT_EQ(Entry::Events::Checksum::FILE_FULL_NAME(), "Events_Checksum.txt");
    EXPECT_EQ(Entry::Graphs::Checksum::FILE_FULL_NAME(), "Graphs_Checksum.txt");
    EXPECT_EQ(Entry::Encryption::Checksum::FILE_FULL_NAME(), "Encryption_Checksum.txt");
    // The lower-case "checksum" differs from the five names above, which matters on a
    // case-sensitive file system.
    EXPECT_EQ(Entry::GraphData::Checksum::FILE_FULL_NAME(), "GraphData_checksum.txt");
    static_assert(Checksumable<Entry::TC> && Checksumable<Entry::GraphData> &&
                  Checksumable<Entry::Encryption>);
    // The path is composed without looking at the disk: no bttcs.json exists yet. With no
    // documents directory there is nothing to compose, hence nullopt.
    EXPECT_EQ(Entry::TC::downloadedURL(paths), documents / "bttcs.json");
    EXPECT_EQ(Entry::TC::downloadedURL(Paths(std::nullopt, resources)), std::nullopt);
}

TEST_F(LocalFiles, DownloadedCopyFirstThenFallback) {
    EXPECT_EQ(Entry::TC::currentData(paths), std::nullopt);
    // Unlike downloadedURL, this one depends on the file being there: it is nullopt here and a
    // path once the next line has written the file.
    EXPECT_EQ(Entry::TC::appJSONURL(paths), std::nullopt);
    writeFile(resources / "bttcs.json", "fallback");
    EXPECT_EQ(Entry::TC::appJSONURL(paths), resources / "bttcs.json");
    EXPECT_EQ(text(*Entry::TC::currentData(paths)), "fallback");
    ASSERT_TRUE(Entry::TC::save(paths, bytes("downloaded"), log));
    EXPECT_EQ(text(*Entry::TC::currentData(paths)), "downloaded");
    // Without a documents directory only the fallback is there.
    EXPECT_EQ(text(*Entry::TC::currentData(Paths(std::nullopt, resources))), "fallback");
}

// The current copy of each kind of file, as the store reads it.
std::optional<Bytes> currentCopy(const std::string& name, const Paths& paths,
                                 const Console& console) {
    // Each kind of file is a type with static functions, so a name known at run time has to be
    // mapped to its type by hand.
    if (name == "bttcs.json") return Entry::TC::currentData(paths, console);
    if (name == "encryption.json") return Entry::Encryption::currentData(paths, console);
    if (name == "locations.json") return Entry::Location::currentData(paths, console);
    if (name == "Location_Checksum.txt")
        return Entry::Location::Checksum::currentData(paths, console);
    // Throwing makes a name that was added to a test without a branch here fail the test, instead
    // of looking like a missing copy.
    throw std::logic_error("no such file: " + name);
}

// A stored copy that is there but is no regular file is refused before it is
// opened for a blocking read (a FIFO would hang), said, and the bundled copy is
// read instead.
TEST_F(LocalFiles, SpecialStoredCopiesAreRefusedAndTheBundledCopyUsed) {
    struct Case {
        const char* what;
        // Returns void because ASSERT_EQ needs that of the function it is used in. A failed
        // assertion leaves the lambda, not the test that called it.
        std::function<void(const fs::path&)> make;
        const char* said;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "it is a FIFO, not a regular file"},
        {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); },
         "it is a directory, not a regular file"},
        {"link", [&](const fs::path& p) { fs::create_symlink(root / "elsewhere", p); },
         "it is a symbolic link"},
    };
    // The link's target is a readable regular file, so the refusal can come only from the link
    // itself. If the link were followed, the data would be "not ours".
    writeFile(root / "elsewhere", "not ours");
    for (const char* name :
         {"bttcs.json", "encryption.json", "locations.json", "Location_Checksum.txt"}) {
        writeFile(resources / name, "bundled");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " as " + c.what);
            const fs::path stored = documents / name;
            c.make(stored);
            // Lines from the previous case would otherwise count towards the single line expected
            // below.
            console.clear();
            const auto data = currentCopy(name, paths, console.console());
            ASSERT_TRUE(data);
            EXPECT_EQ(text(*data), "bundled");
            ASSERT_EQ(console.lines().size(), 1u);
            EXPECT_EQ(console.lines()[0], "cannot read " + stored.string() + ": " + c.said +
                                              "; using the bundled copy");
            // The next case creates its own object at the same path, and mkfifo fails if something
            // is there. Removing the link leaves its target in place for the names that follow.
            fs::remove_all(stored);
        }
        // A missing stored copy is the usual first run: nothing to say.
        console.clear();
        EXPECT_EQ(text(*currentCopy(name, paths, console.console())), "bundled");
        EXPECT_TRUE(console.lines().empty());
    }
}

// The rule for bundled copies is looser than for stored ones: a link is followed, and what it
// leads to must be a regular file.
TEST_F(LocalFiles, BundledCopiesMayBeLinksButNoSpecialFiles) {
    writeFile(root / "shared" / "bttcs.json", "linked");
    fs::create_symlink(root / "shared" / "bttcs.json", resources / "bttcs.json");
    EXPECT_EQ(text(*Entry::TC::currentData(paths, console.console())), "linked");
    EXPECT_TRUE(console.lines().empty());

    ASSERT_EQ(::mkfifo((resources / "encryption.json").c_str(), 0644), 0);
    EXPECT_EQ(Entry::Encryption::currentData(paths, console.console()), std::nullopt);
    // One line, about the bundled file: the absent stored copy adds none. The message has no
    // ending about a fallback, since the refused file was the fallback.
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0], "cannot read " + (resources / "encryption.json").string() +
                                      ": it is a FIFO, not a regular file");

    // A link to a device is followed, and the device refused: never read.
    fs::create_symlink("/dev/zero", resources / "locations.json");
    console.clear();
    // Reading the device to its end would not finish, so a refusal that came too late would show
    // up as a hang. The reason names the device and not the link, which shows that the link was
    // followed.
    EXPECT_EQ(Entry::Location::currentData(paths, console.console()), std::nullopt);
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0], "cannot read " + (resources / "locations.json").string() +
                                      ": it is a character device, not a regular file");
}

// The size is checked from the file's metadata before anything is read: a
// sparse file beyond the limit costs nothing.
TEST_F(LocalFiles, OversizedFilesAreRefusedBeforeTheyAreRead) {
    writeFile(resources / "bttcs.json", "bundled");
    const auto limit = Entry::TC::maxFileBytes;
    writeFile(documents / "bttcs.json", "");
    // Growing the empty file sets its length without writing data. One byte over the limit is the
    // smallest size that must be refused.
    fs::resize_file(documents / "bttcs.json", limit + 1);
    EXPECT_EQ(text(*Entry::TC::currentData(paths, console.console())), "bundled");
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0], "cannot read " + (documents / "bttcs.json").string() +
                                      ": it holds " + std::to_string(limit + 1) +
                                      " bytes, more than the " + std::to_string(limit) +
                                      " allowed; using the bundled copy");

    // A validator file has a far smaller limit; at the limit it is read.
    const auto textLimit = Entry::TC::Checksum::maxFileBytes;
    EXPECT_LT(textLimit, limit);
    // The limit is inclusive: textLimit bytes are read whole, and one more byte is refused below.
    writeFile(documents / "TC_Checksum.txt", std::string(textLimit, 'x'));
    EXPECT_EQ(Entry::TC::Checksum::currentData(paths, console.console())->size(), textLimit);
    writeFile(documents / "TC_Checksum.txt", std::string(textLimit + 1, 'x'));
    console.clear();
    // No TC_Checksum.txt was put in the resource directory, so the refusal leaves nothing to
    // return and the message ends differently from the one above.
    EXPECT_EQ(Entry::TC::Checksum::currentData(paths, console.console()), std::nullopt);
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_NE(console.lines()[0].find("more than the"), std::string::npos);
    EXPECT_NE(console.lines()[0].find("; there is no bundled copy"), std::string::npos);
}

// A stored copy that cannot be read is said, never silently replaced by the
// bundled copy.
TEST_F(LocalFiles, UnreadableStoredCopyIsSaid) {
    writeFile(resources / "bttcs.json", "bundled");
    writeFile(documents / "bttcs.json", "stored");
    fs::permissions(documents / "bttcs.json", fs::perms::none);
    // Gives a bool instead of using EXPECT macros because it may run in a forked child, whose
    // recorded failures would not reach the parent. Only an exit status comes back.
    const auto check = [&] {
        const auto data = Entry::TC::currentData(paths, console.console());
        return data && text(*data) == "bundled" && console.lines().size() == 1 &&
               console.lines()[0] == "cannot read " + (documents / "bttcs.json").string() +
                                         ": Permission denied; using the bundled copy";
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(check()) << ::testing::PrintToString(console.lines());
        return;
    }
    // Root reads any file: the reading is done by a child without that privilege.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    // The child gets a copy of the fixture, paths and an empty console included. Lines it captures
    // stay in its own memory.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: after setuid the process may no longer change it. The child then
        // leaves through _exit, which skips the fixture's teardown and the exit handlers, as the
        // parent still needs the files. Status 0 means the check held, 1 that it did not, 2 that
        // the privilege stayed.
        const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(!dropped ? 2 : check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended normally and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the child could not drop root's privilege";
}

// An empty text stands for several states: no file, a file that is not UTF-8, and an empty file. A
// caller cannot tell them apart by the result.
TEST_F(LocalFiles, TextOfValidators) {
    EXPECT_EQ(Entry::TC::Checksum::text(paths), "");
    writeFile(resources / "TC_Checksum.txt", "\"bundled\"");
    EXPECT_EQ(Entry::TC::Checksum::text(paths), "\"bundled\"");
    // The bundled text is still there, yet the result is empty: a stored copy that can be read but
    // not decoded does not lead back to the bundled one. The space also ends the hex escape, which
    // would otherwise take in the letters of "bad".
    writeFile(documents / "TC_Checksum.txt", "\xff\xfe bad");
    EXPECT_EQ(Entry::TC::Checksum::text(paths), "");  // not UTF-8
    // Saving an empty text writes a file of zero bytes and does not delete it. That empty file
    // then hides the bundled text.
    ASSERT_TRUE(Entry::TC::Checksum::save(paths, "", log));
    EXPECT_TRUE(fs::is_regular_file(documents / "TC_Checksum.txt"));
    EXPECT_EQ(fs::file_size(documents / "TC_Checksum.txt"), 0u);
    EXPECT_EQ(Entry::TC::Checksum::text(paths), "");
    ASSERT_TRUE(Entry::TC::Checksum::save(paths, "W/\"5f-2a\" 台", log));
    EXPECT_EQ(Entry::TC::Checksum::text(paths), "W/\"5f-2a\" 台");
}

TEST_F(LocalFiles, Utf8Validation) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    // The rejected rows are, in order, a sequence cut short, an overlong form, a surrogate, a
    // value beyond U+10FFFF and a lone continuation byte.
    const Case cases[] = {{"", true},
                          {"abc", true},
                          {"\xe5\x8f\xb0", true},
                          {"\xf0\x9f\x9a\x97", true},
                          {"\xe5\x8f", false},
                          {"\xc0\xaf", false},
                          {"\xed\xa0\x80", false},
                          {"\xf4\x90\x80\x80", false},
                          {"\x80", false}};
    for (const auto& c : cases) {
        const std::string s = c.bytes;
        EXPECT_EQ(utf8Text(Bytes(s.begin(), s.end())).has_value(), c.valid) << s;
    }
}

TEST_F(LocalFiles, NotJSONGivesAnEmptyListQuietlyButFailsARecordLoudly) {
    // The third content breaks off inside its first element: no part of it may come through as a
    // list entry.
    for (const char* content : {"", "not json", "[{\"id\": 1", "\x89PNG"}) {
        writeFile(documents / "bttcs.json", content);
        writeFile(documents / "encryption.json", content);
        console.clear();
        // Comparing with an empty list also rules out nullopt, so "no entries" stays distinct from
        // the failure in the next test.
        EXPECT_EQ(Entry::TC::currentJSON(paths, console.console()), Entry::TC::JSONType{})
            << content;
        EXPECT_TRUE(console.lines().empty()) << content;
        // A record has no empty form to fall back on, so the same content ends in nullopt and
        // names "id" as the missing key.
        EXPECT_EQ(Entry::Encryption::currentJSON(paths, console.console()), std::nullopt);
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_EQ(console.lines()[0], R"(Entry.Encryption.Response key not found: "id")");
    }
}

// Here the content is valid JSON, so a list fails too: one bad element makes the whole result
// nullopt, and the message gives its index.
TEST_F(LocalFiles, WrongShapeLogsTheTypeAndTheKey) {
    writeFile(documents / "bttcs.json", R"([{"id": 1}])");
    EXPECT_EQ(Entry::TC::currentJSON(paths, console.console()), std::nullopt);
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0], R"(Array<Entry.TC.Response> key not found: "ip" (at [0]))");
    // A bare fragment parses; a list wants an array, so it is empty.
    writeFile(documents / "event.json", "42");
    EXPECT_EQ(Entry::Events::currentJSON(paths, console.console()), std::vector<NameID>{});
    // Scalars are converted between text and number: "7" becomes 7 for the id, and 3 becomes "3"
    // for the name.
    writeFile(documents / "event.json", R"([{"id": "7", "name": 3}])");
    EXPECT_EQ(Entry::Events::currentJSON(paths, console.console()),
              (std::vector<NameID>{{7, "3"}}));
}

TEST_F(LocalFiles, SaveReplacesTheOldCopyWhole) {
    ASSERT_TRUE(Entry::Location::save(paths, bytes("old"), log));
    ASSERT_TRUE(Entry::Location::save(paths, bytes("new"), log));
    EXPECT_EQ(readWhole(documents / "locations.json"), "new");
    // Empty data is a valid save. The zero length also shows that nothing of the longer old
    // content remains.
    ASSERT_TRUE(Entry::Location::save(paths, Bytes{}, log));
    EXPECT_EQ(readWhole(documents / "locations.json"), "");
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(test::listTree(documents), std::vector<std::string>{"locations.json"});
    EXPECT_TRUE(logged.empty());
}

// Both levels, "new" and "documents", are missing and must be created. The content is no real
// archive: saving does not look into the bytes.
TEST_F(LocalFiles, SaveCreatesAMissingDocumentsDirectory) {
    const Paths fresh(root / "new" / "documents", resources);
    ASSERT_TRUE(Entry::GraphData::save(fresh, bytes("zip"), log));
    EXPECT_EQ(readWhole(root / "new" / "documents" / "GraphData.zip"), "zip");
}

TEST_F(LocalFiles, FailedSaveKeepsWhatWasStored) {
    ASSERT_TRUE(Entry::TC::save(paths, bytes("stored"), log));

    // A documents "directory" that is a regular file cannot take files.
    writeFile(root / "plain", "x");
    EXPECT_FALSE(Entry::TC::save(Paths(root / "plain", resources), bytes("new"), log));
    EXPECT_FALSE(
        Entry::TC::save(Paths(root / "plain" / "documents", resources), bytes("new"), log));
    // This third failure returns false but adds no line, which is why two lines are expected for
    // three failed saves.
    EXPECT_FALSE(Entry::TC::save(Paths(std::nullopt, resources), bytes("new"), log));
    EXPECT_EQ(readWhole(root / "plain"), "x");
    // Each failure says which file and why; no documents folder is no failure.
    EXPECT_EQ(logged,
              (std::vector<std::string>{
                  "cannot write " + (root / "plain" / "bttcs.json").string() + ": Not a directory",
                  "cannot write " + (root / "plain" / "documents" / "bttcs.json").string() +
                      ": Not a directory"}));
    logged.clear();

    // The old copy cannot be replaced (here: a directory is in its place): the
    // failure goes to the log, and the directory keeps its content.
    fs::create_directories(documents / "event.json" / "inside");
    // The entry inside keeps the directory from being empty, so losing it would be visible in the
    // checks below.
    EXPECT_FALSE(Entry::Events::save(paths, bytes("new"), log));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("event.json"), std::string::npos) << logged[0];
    EXPECT_TRUE(fs::is_directory(documents / "event.json" / "inside"));
    // The tree lists directories too, so a temporary file left by the failed save would show up
    // here.
    EXPECT_EQ(test::listTree(documents),
              (std::vector<std::string>{"bttcs.json", "event.json", "event.json/inside"}));
    EXPECT_EQ(readWhole(documents / "bttcs.json"), "stored");
}

TEST_F(LocalFiles, IsExistDirectory) {
    writeFile(root / "file", "x");
    EXPECT_TRUE(isExistDirectory(documents));
    EXPECT_FALSE(isExistDirectory(root / "file"));
    EXPECT_FALSE(isExistDirectory(root / "missing"));
}

}  // namespace
}  // namespace vellble
