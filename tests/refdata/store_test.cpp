/*
 * Checks the reference data store against real files in temporary documents and resources folders.
 * A getter loads its data on first use and keeps it, so a file written later shows only after
 * update(). That call also unpacks GraphData.zip into a folder under images, named after the
 * stored validator, from which image() then reads. Trouble with the archive is printed as one
 * console line and not thrown, so the archive tests look at the console, the folder tree and
 * image() together. A test therefore puts its files in place first, then calls update(), then
 * checks.
 */
#include "vellble/refdata/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files.hpp"
#include "support/temp_dir.hpp"
#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/testing/capturing_console.hpp"

namespace vellble {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// Only the id and the name vary. The name goes in without escaping, so it must not hold quotes,
// backslashes or control characters.
std::string unitJSON(std::int64_t id, const char* name) {
    return R"({"id": )" + std::to_string(id) + R"(, "ip": "", "name": ")" + name +
           R"(", "place": "", "uuid": "", "type": "bttc", "active": true, "judgment": false,
              "coordinate": {"lat": 24.0, "lng": 121.0}})";
}

// Members are built in the order they are declared, and each uses the ones above it: the folders
// need root, the store needs both folders and the console. Moving one up would make another read a
// member that does not exist yet.
class Store : public ::testing::Test {
  protected:
    test::TempDir root;
    fs::path documents = root / "documents";
    fs::path resources = root / "resources";
    CapturingConsole console;
    // Built before SetUp() creates the folders. That works because the data is loaded on first
    // use, after a test has written its files.
    SaboBLEDecoderDelegate store{Paths(documents, resources), console.console()};

    void SetUp() override {
        fs::create_directories(documents);
        fs::create_directories(resources);
    }
    // The image archive as the data update leaves it: the archive and its validator.
    void download(const std::vector<test::ZipEntry>& entries, const std::string& validator) {
        test::writeZip(documents / "GraphData.zip", entries);
        writeFile(documents / "GraphData_checksum.txt", validator);
    }
};

// The first search takes the units from resources, since documents holds none. Once both copies
// exist the one in documents wins, but only when update() makes the store read again.
TEST_F(Store, LoadsLazilyAndKeepsWhatItLoaded) {
    writeFile(resources / "bttcs.json", "[" + unitJSON(16, "fallback") + "]");
    writeFile(resources / "locations.json", "[]");
    EXPECT_EQ(store.search(16)->name, "fallback");
    // A newer file is not seen until update().
    writeFile(documents / "bttcs.json", "[" + unitJSON(16, "downloaded") + "]");
    EXPECT_EQ(store.search(16)->name, "fallback");
    EXPECT_EQ(store.tc().size(), 1u);
    store.update();
    EXPECT_EQ(store.search(16)->name, "downloaded");
}

// Three records with two distinct ids: the later 16 replaces the earlier one in the dictionary,
// which leaves two entries. An id without a record gives nullopt.
TEST_F(Store, SearchFindsTheLastRecordOfAnId) {
    writeFile(resources / "bttcs.json", "[" + unitJSON(16, "first") + "," + unitJSON(18, "other") +
                                            "," + unitJSON(16, "second") + "]");
    EXPECT_EQ(store.search(16)->name, "second");
    EXPECT_EQ(store.search(18)->name, "other");
    EXPECT_EQ(store.search(7), std::nullopt);
    EXPECT_EQ(store.tcDict().size(), 2u);
}

// Both folders exist but are empty. Lists come back empty and single values as nullopt, so a
// caller can tell that there is no record without catching anything.
TEST_F(Store, NothingToReadGivesEmptyData) {
    EXPECT_TRUE(store.tc().empty());
    EXPECT_EQ(store.search(16), std::nullopt);
    EXPECT_TRUE(store.locations().empty());
    EXPECT_TRUE(store.events().empty());
    EXPECT_TRUE(store.graphs().empty());
    EXPECT_EQ(store.encryption(), std::nullopt);
    EXPECT_EQ(store.key_n(), std::nullopt);
    EXPECT_EQ(store.checksum(), std::nullopt);
    EXPECT_EQ(store.image(1), std::nullopt);
}

TEST_F(Store, DirectWritesAreKept) {
    Entry::TC::Response unit;
    unit.id = 5;
    EXPECT_EQ(store.search(5), std::nullopt);  // loads tc and tcDict (empty)
    store.setTc({unit});
    EXPECT_EQ(store.tc().size(), 1u);
    EXPECT_EQ(store.search(5), std::nullopt);  // a write of tc does not rebuild tcDict
    // search() looks in the dictionary and not in the list, so whoever replaces the units by hand
    // has to set both.
    store.setTcDict({{5, unit}});
    EXPECT_EQ(store.search(5), unit);
}

// The two numbers are read independently of each other and of the record: a bad key_n leaves key_d
// usable, and a record whose numbers are both unusable is still a record.
TEST_F(Store, Keys) {
    struct Case {
        const char* file;
        bool record;
        std::optional<std::string> n;
        std::optional<std::string> d;
    };
    // The hexadecimal form comes back in lower case and without leading zero bytes, so 00C0ffee
    // gives c0ffee, while 0101 keeps its first digit because that belongs to a byte that is not
    // zero. A letter beyond f, a space or an empty text gives no number. JSON that is cut short,
    // or that lacks the other fields, gives no record at all.
    const Case cases[] = {
        {R"({"id": 1, "key_n": "00C0ffee", "key_d": "0101", "active": true, "created_at": ""})",
         true, "c0ffee", "0101"},
        {R"({"id": 1, "key_n": "c0ffeg", "key_d": "0101", "active": true, "created_at": ""})", true,
         std::nullopt, "0101"},
        {R"({"id": 1, "key_n": "", "key_d": "01 01", "active": true, "created_at": ""})", true,
         std::nullopt, std::nullopt},
        {R"({"id": 1, "key_n": "ab")", false, std::nullopt, std::nullopt},
        {R"({"key_n": "ab"})", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        writeFile(documents / "encryption.json", c.file);
        // A new store for each case, because the fixture's one would keep the record it loaded
        // first.
        SaboBLEDecoderDelegate fresh{Paths(documents, resources), console.console()};
        EXPECT_EQ(fresh.encryption().has_value(), c.record) << c.file;
        const auto n = fresh.key_n();
        const auto d = fresh.key_d();
        EXPECT_EQ(n ? std::optional(n->toHex()) : std::nullopt, c.n) << c.file;
        EXPECT_EQ(d ? std::optional(d->toHex()) : std::nullopt, c.d) << c.file;
    }
}

TEST_F(Store, UpdateExtractsTheArchiveIntoItsValidatorsFolder) {
    EXPECT_EQ(store.image(7), std::nullopt);  // nothing before the first update
    download({{"7.png", test::pngData(2, 2)},
              {"icons/", "", S_IFDIR | 0755},
              {"icons/1.png", test::pngData(1, 1)}},
             "\"v1\"");
    store.update();
    // The streamed part is evaluated only when the check fails, that is when there is at least one
    // line, so front() is not called on an empty list.
    EXPECT_TRUE(console.lines().empty()) << console.lines().front();
    EXPECT_EQ(store.checksum(), "\"v1\"");
    // The quotes belong to the validator and are percent-encoded in the folder name, each as %22.
    EXPECT_EQ(store.imagesTargetURL(), documents / "images" / "%22v1%22");
    ASSERT_TRUE(store.image(7));
    EXPECT_EQ(store.image(7)->width, 2u);
    EXPECT_EQ(store.image(8), std::nullopt);
    // The full listing also proves that extraction leaves no working folder or other file behind.
    EXPECT_EQ(test::listTree(documents / "images"),
              (std::vector<std::string>{"%22v1%22", "%22v1%22/7.png", "%22v1%22/icons",
                                        "%22v1%22/icons/1.png"}));
    // As readable as the JSON files beside them.
    EXPECT_EQ(fs::status(documents / "images" / "%22v1%22").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    // Files get 0644 and the folder above 0755; without the execute bits other users could not
    // reach the files inside.
    EXPECT_EQ(fs::status(documents / "images" / "%22v1%22" / "7.png").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    // The same validator again: the folder exists, nothing is extracted.
    fs::remove(documents / "images" / "%22v1%22" / "7.png");
    // With the archive replaced by plain text, an attempt to unpack it would print a line, and a
    // successful one would bring 7.png back. Neither happens, and the image decoded earlier is
    // gone too, since update() drops it.
    test::writeFile(documents / "GraphData.zip", "no longer an archive");
    store.update();
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(store.image(7), std::nullopt);

    // A new version goes to a new folder; the old one stays.
    download({{"7.png", test::pngData(3, 3)}}, "\"v2\"");
    store.update();
    EXPECT_EQ(store.image(7)->width, 3u);
    EXPECT_TRUE(fs::is_directory(documents / "images" / "%22v1%22"));
}

// An archive served without a validator is unpacked all the same, into the
// folder of none; so is one whose validator is no entity tag (which the
// update never stores, but an older version did).
TEST_F(Store, ArchiveWithoutAUsableValidatorIsUnpackedToo) {
    // In turn: empty, not UTF-8, without quotes, a path, the parent folder, and a quoted one of
    // 2002 characters. All of them lead to the same folder.
    for (const std::string validator :
         {std::string(), std::string("\xff\xfe"), std::string("v2"), std::string("../../outside"),
          std::string(".."), "\"" + std::string(2000, 'x') + "\""}) {
        SCOPED_TRACE(validator.substr(0, 20));
        // The round before left its images in the same folder, and its 7.png could satisfy the
        // checks below without any new extraction.
        fs::remove_all(documents / "images");
        download({{"7.png", test::pngData(2, 2)}}, validator);
        console.clear();
        store.update();
        EXPECT_TRUE(console.lines().empty()) << console.lines().front();
        // The store reports an empty validator and not the unusable text that is in the file.
        EXPECT_EQ(store.checksum(), "");
        EXPECT_EQ(store.imagesTargetURL(), documents / "images" / "unvalidated");
        ASSERT_TRUE(store.image(7));
        EXPECT_EQ(store.image(7)->width, 2u);
    }
    // From documents/images the path ../../outside leads here, so this is where the fourth
    // validator would have put its folder.
    EXPECT_FALSE(fs::exists(root / "outside"));
}

TEST_F(Store, ImagesFolderNamesAreBoundedSafeComponents) {
    // A quote or percent sign takes three characters once encoded. The names would have 3 + 250 +
    // 3 = 256, then 257, then 3 + 90 * 3 + 3 = 276 characters, each more than the 255 bytes that
    // common file systems allow for one name.
    const std::string long1 = "\"" + std::string(250, 'a') + "\"";
    const std::string long2 = "\"" + std::string(250, 'a') + "b\"";
    const std::string percent = "\"" + std::string(90, '%') + "\"";
    // Short ones keep the names older versions gave them, so their folders
    // are still found.
    EXPECT_EQ(imagesFolderName(""), "unvalidated");
    EXPECT_EQ(imagesFolderName("\"v1\""), "%22v1%22");
    EXPECT_EQ(imagesFolderName("W/\"x-1\""), "W%2F%22x-1%22");
    for (const auto& validator : {long1, long2, percent}) {
        const auto name = imagesFolderName(validator);
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the name begins with this prefix. The 16 characters after it make the length 21
        // whatever the validator's length.
        EXPECT_EQ(name.rfind("hash-", 0), 0u) << name;
        EXPECT_EQ(name.size(), 5u + 16u) << name;
        EXPECT_EQ(name, imagesFolderName(validator));  // the same every time
    }
    // They differ only in one b near the end, so the whole validator must go into the name and not
    // just its beginning.
    EXPECT_NE(imagesFolderName(long1), imagesFolderName(long2));

    // A long validator's archive unpacks where a name from it would be too long.
    download({{"7.png", test::pngData(2, 2)}}, percent);
    store.update();
    EXPECT_TRUE(console.lines().empty()) << console.lines().front();
    EXPECT_EQ(store.checksum(), percent);
    EXPECT_EQ(store.imagesTargetURL(), documents / "images" / imagesFolderName(percent));
    EXPECT_TRUE(store.image(7));
}

// The images of the current archive and of the previous one are kept; older
// folders go, and so do folders older versions named otherwise.
TEST_F(Store, OnlyTheCurrentAndThePreviousImagesAreKept) {
    fs::create_directories(documents / "images" / "%2E%2E");  // an old version's name
    writeFile(documents / "images" / "note.txt", "not ours");
    for (const char* validator : {"\"v1\"", "\"v2\"", "\"v3\""}) {
        download({{"7.png", test::pngData(2, 2)}}, validator);
        store.update();
        EXPECT_TRUE(console.lines().empty()) << console.lines().front();
    }
    // After v3 the previous folder is v2, so v1 is gone and so is the oddly named one. The plain
    // file stays, since only folders are cleared away.
    EXPECT_EQ(test::listTree(documents / "images"),
              (std::vector<std::string>{"%22v2%22", "%22v2%22/7.png", "%22v3%22", "%22v3%22/7.png",
                                        "note.txt"}));
    EXPECT_TRUE(store.image(7));
}

// An event image is decoded once, not at every call of the event filter; a
// reload reads it again.
TEST_F(Store, ImagesAreDecodedOnceUntilTheNextReload) {
    download({{"7.png", test::pngData(2, 2)}}, "\"v1\"");
    store.update();
    ASSERT_TRUE(store.image(7));
    // A miss is remembered like a hit: 8.png is written below, yet stays unseen until the reload.
    EXPECT_EQ(store.image(8), std::nullopt);
    const auto file = *store.imagesTargetURL() / "7.png";
    writeFile(file, test::pngData(5, 5));
    writeFile(*store.imagesTargetURL() / "8.png", test::pngData(1, 1));
    EXPECT_EQ(store.image(7)->width, 2u);
    EXPECT_EQ(store.image(8), std::nullopt);
    // The validator has not changed, so nothing is unpacked over the two files written above, and
    // the reload decodes exactly those.
    store.update();
    EXPECT_EQ(store.image(7)->width, 5u);
    EXPECT_TRUE(store.image(8));
}

TEST_F(Store, ARegularFileNamedImagesStopsOnlyTheImages) {
    writeFile(documents / "images", "in the way");
    writeFile(documents / "bttcs.json", "[" + unitJSON(16, "unit") + "]");
    download({{"7.png", test::pngData(2, 2)}}, "v1");
    store.update();
    // ASSERT and not EXPECT, because the next check reads the first line and must not run when
    // there is none.
    ASSERT_EQ(console.lines().size(), 1u);
    // One plain line with the folder and the reason.
    EXPECT_EQ(console.lines()[0], "cannot create the images folder " +
                                      (documents / "images").string() + ": File exists");
    EXPECT_EQ(test::readWhole(documents / "images"), "in the way");
    EXPECT_EQ(store.search(16)->name, "unit");
    EXPECT_EQ(store.image(7), std::nullopt);
}

// Each archive must fail as a whole: one printed line, no image, and no file inside or outside the
// images folder, even where a good entry such as 7.png comes before the bad one.
TEST_F(Store, BrokenArchivesArePrintedAndLeaveNothing) {
    const std::string png = test::pngData(2, 2);
    struct Case {
        const char* what;
        std::vector<test::ZipEntry> entries;  // empty: not an archive at all
    };
    // Some entries are bad only in combination. The link to /etc matters because link/x would then
    // be written through it, and ./7.png is the same file as 7.png under another spelling. The
    // name with a line break must not split the printed message into two lines.
    const Case cases[] = {
        {"not a zip", {}},
        {"parent folder", {{"7.png", png}, {"../x", "escaped"}}},
        {"deeper parent", {{"a/../../x", "escaped"}}},
        {"absolute path", {{"/tmp/vellble-absolute-x", "escaped"}}},
        {"link", {{"link", "/etc", S_IFLNK | 0777}, {"link/x", "escaped"}}},
        {"device", {{"dev", "", S_IFCHR | 0644}}},
        {"line break in a name", {{"a\n/../../x", "escaped"}}},
        {"same file twice", {{"7.png", png}, {"./7.png", png}}},
    };
    int version = 0;
    for (const auto& c : cases) {
        const std::string validator = "v" + std::to_string(++version);
        if (c.entries.empty()) {
            // These four bytes open a zip entry, so the file looks like an archive at its start
            // but has nothing usable after them.
            writeFile(documents / "GraphData.zip", "PK\x03\x04 truncated");
            writeFile(documents / "GraphData_checksum.txt", validator);
        } else {
            download(c.entries, validator);
        }
        console.clear();
        store.update();
        ASSERT_EQ(console.lines().size(), 1u) << c.what;
        EXPECT_EQ(console.lines()[0].rfind("cannot extract ", 0), 0u) << console.lines()[0];
        EXPECT_EQ(console.lines()[0].find('\n'), std::string::npos) << c.what;
        EXPECT_FALSE(fs::exists(documents / "images" / validator)) << c.what;
        EXPECT_EQ(store.image(7), std::nullopt) << c.what;
    }
    // From a folder inside images, ../x lands in images itself, which the listing below would
    // show. These two places catch anything that climbs further up.
    EXPECT_FALSE(fs::exists(documents / "x"));
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists("/tmp/vellble-absolute-x"));
    EXPECT_TRUE(test::listTree(documents / "images").empty());  // no half-extracted folders
}

// Archives that would unpack to more than the limits allow: refused on what
// they declare before anything is written, or while they are written when the
// declaration lies. Nothing is left either way.
TEST_F(Store, ArchiveBombsAreRefused) {
    const std::string zeros(1 << 20, '\0');
    std::vector<test::ZipEntry> many;
    for (int i = 0; i < 1025; ++i) many.push_back({std::to_string(i) + ".png", "x"});
    std::vector<test::ZipEntry> five;
    // Five entries of 15 MiB declare 75 MiB, more than the 64 MiB allowed in total, while each
    // stays below the 16 MiB for a single entry. Four would make only 60 MiB, so five is the
    // smallest number that reaches the total limit.
    for (int i = 0; i < 5; ++i) five.push_back({std::to_string(i) + ".png", "x"});
    struct Case {
        const char* what;
        std::string archive;
        const char* reason;  // in the printed line
    };
    // The first three are refused for what they declare. The last declares 1000 bytes but holds 1
    // MiB, so it can be caught only during writing; its expected text is just the name of the
    // entry.
    const Case cases[] = {
        {"three entries of 2 GiB",
         test::withDeclaredSizes(
             test::zipData({{"1.png", zeros}, {"2.png", zeros}, {"3.png", zeros}}), 1u << 31),
         "declares 2147483648 bytes, more than the 16777216 allowed"},
        {"entries beyond the total", test::withDeclaredSizes(test::zipData(five), 15u << 20),
         "the entries declare more than the 67108864 bytes allowed"},
        {"more entries than allowed", test::zipData(many), "1025 entries, more than the 1024"},
        {"an entry larger than it declares",
         test::withDeclaredSizes(test::zipData({{"1.png", zeros}}), 1000), "1.png"},
    };
    int version = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string validator = "bomb" + std::to_string(++version);
        writeFile(documents / "GraphData.zip", c.archive);
        writeFile(documents / "GraphData_checksum.txt", validator);
        console.clear();
        store.update();
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_EQ(console.lines()[0].rfind("cannot extract ", 0), 0u) << console.lines()[0];
        EXPECT_NE(console.lines()[0].find(c.reason), std::string::npos) << console.lines()[0];
        EXPECT_FALSE(fs::exists(documents / "images" / validator));
    }
    EXPECT_TRUE(test::listTree(documents / "images").empty());
}

TEST_F(Store, MissingArchiveIsAnError) {
    writeFile(documents / "GraphData_checksum.txt", "\"v1\"");
    store.update();
    EXPECT_EQ(console.lines().size(), 1u);
    // The images folder is created before the archive is opened, so it exists even though the
    // archive is missing.
    EXPECT_TRUE(fs::is_directory(documents / "images"));
    EXPECT_FALSE(fs::exists(documents / "images" / "%22v1%22"));

    // Nothing downloaded (no validator, no archive) is nothing to unpack.
    fs::remove(documents / "GraphData_checksum.txt");
    console.clear();
    store.update();
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(store.image(7), std::nullopt);
}

// The archive is opened as every local file: a FIFO does not block the reload.
TEST_F(Store, ArchiveThatIsNoRegularFileIsAnError) {
    writeFile(documents / "GraphData_checksum.txt", "\"v1\"");
    ASSERT_EQ(::mkfifo((documents / "GraphData.zip").c_str(), 0644), 0);
    // Nobody opens the writing end, so an ordinary blocking open would wait here for good and the
    // test would hang instead of failing.
    store.update();
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_NE(console.lines()[0].find("it is a FIFO, not a regular file"), std::string::npos)
        << console.lines()[0];
    EXPECT_FALSE(fs::exists(documents / "images" / "%22v1%22"));
}

// Anything outside letters, digits, dot, underscore and hyphen is encoded byte by byte, so one
// character of three UTF-8 bytes becomes three escapes. The last input is given its length, as a
// plain literal would end at the NUL.
TEST(SafePathComponent, KeepsOnlyPlainCharacters) {
    EXPECT_EQ(safePathComponent(""), "");
    EXPECT_EQ(safePathComponent("Az09._-"), "Az09._-");
    EXPECT_EQ(safePathComponent("..."), "...");
    EXPECT_EQ(safePathComponent("台"), "%E5%8F%B0");
    EXPECT_EQ(safePathComponent(std::string("a\0b", 3)), "a%00b");
}

TEST(SharedStore, OneDecoderHoldsTheStore) {
    auto& decoder = BLEDecoder::default_();
    EXPECT_EQ(&decoder, &BLEDecoder::default_());
    // Without this, two null delegates would pass the comparison below.
    ASSERT_TRUE(decoder.delegate);
    EXPECT_EQ(decoder.delegate, BLEDecoder::default_().delegate);
}

}  // namespace
}  // namespace vellble
