#include "vellble/refdata/data_update.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "request/request_fixture.hpp"
#include "support/scoped_environment.hpp"
#include "support/scripted_http_server.hpp"
#include "update_fixture.hpp"
#include "vellble/common/utf8.hpp"
#include "vellble/refdata/stored_set.hpp"

namespace vellble {
namespace {

namespace fs = std::filesystem;
using Outcome = ResourceUpdate::Outcome;
using test::ScriptedAnswer;
using test::updateOrder;
using test::writeFile;

TEST(ReferenceServer, ComesFromTheSettingAndDefaultsToAReservedHost) {
    {
        test::ScopedEnvironment unset("VELLBLE_SERVER", nullptr);
        EXPECT_EQ(Entry::release(), "https://refdata.vellble.invalid/api/v1");
    }
    {
        test::ScopedEnvironment empty("VELLBLE_SERVER", "");
        EXPECT_EQ(Entry::release(), "https://refdata.vellble.invalid/api/v1");
    }
    test::ScopedEnvironment set("VELLBLE_SERVER", "https://refdata.example.net/");
    EXPECT_EQ(Entry::server(), "https://refdata.example.net");
    EXPECT_EQ(Entry::release(), "https://refdata.example.net/api/v1");
}

TEST(ReferenceServer, TheSharedSessionUsesFifteenAndThirtySeconds) {
    const auto& configuration = Entry::sharedSession()->configuration();
    EXPECT_EQ(configuration.timeoutIntervalForRequest, std::chrono::seconds(15));
    EXPECT_EQ(configuration.timeoutIntervalForResource, std::chrono::seconds(30));
    EXPECT_TRUE(configuration.post);
    EXPECT_EQ(Entry::sharedSession(), Entry::sharedSession());
}

template <class T>
void expectDescriptor(const std::string& origin) {
    auto session = std::make_shared<Session>();
    const T entry("http://host/api/v1", session, HTTPMethod::get, Parameters::object(), "\"v7\"");
    EXPECT_EQ(T::origin, origin);
    EXPECT_EQ(entry.url(), "http://host/api/v1" + origin);
    EXPECT_EQ(entry.method(), HTTPMethod::get);
    EXPECT_EQ(entry.sessionManager(), session);
    EXPECT_EQ(entry.headers(), (HTTPHeaders{{"If-None-Match", "\"v7\""}}));
    EXPECT_EQ(entry.parameterType().kind(), ParameterType::Kind::url);
    // Plain concatenation: a base ending in "/" gives a double slash.
    const T slashed("http://host/", session, HTTPMethod::get, Parameters::object(), "");
    EXPECT_EQ(slashed.url(), "http://host/" + origin);
}

TEST(Endpoints, EachDescribesItsGETWithTheStoredValidator) {
    expectDescriptor<Entry::Location>("/locations");
    expectDescriptor<Entry::TC>("/bttcs");
    expectDescriptor<Entry::Events>("/events");
    expectDescriptor<Entry::Graphs>("/graphs");
    expectDescriptor<Entry::GraphData>("/graphs/images");
    expectDescriptor<Entry::Encryption>("/encryptions/latest");
    static_assert(std::is_same_v<Entry::TC::ResponseType, std::vector<Entry::TC::Response>>);
    static_assert(std::is_same_v<Entry::Encryption::ResponseType, Entry::Encryption::Response>);
    static_assert(std::is_same_v<Entry::GraphData::ResponseType, std::vector<NameID>>);
}

TEST(Endpoints, AnEmptyValidatorIsStillSent) {
    test::RawRequestCapture capture;
    const Entry::Encryption latest(capture.baseURL() + "/api/v1", std::make_shared<Session>(),
                                   HTTPMethod::get, Parameters::object(), "");
    EXPECT_EQ(latest.promiseData().await().response.statusCode, 200);
    const std::string head = capture.head();
    EXPECT_EQ(head.rfind("GET /api/v1/encryptions/latest HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nIf-None-Match:\r\n"), std::string::npos) << head;
}

// savingProcess for each kind of answer.
TEST(SavingProcess, SavesOnlySuccessfulAnswers) {
    struct Case {
        long status;
        std::optional<std::string> etag;
        bool result;
        std::string body;       // the downloaded copy afterwards
        std::string validator;  // and its validator
    };
    const Case cases[] = {
        {200, "\"new\"", true, "new body", "\"new\""},
        {201, std::nullopt, true, "new body", ""},  // no entity tag: empty validator
        {304, std::nullopt, true, "old body", "\"old\""},
        {500, "\"err\"", false, "old body", "\"old\""},
        {404, std::nullopt, false, "old body", "\"old\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        test::TempDir root;
        const Paths paths(root / "documents", root / "resources");
        writeFile(root / "documents" / "bttcs.json", "old body");
        writeFile(root / "documents" / "TC_Checksum.txt", "\"old\"");
        Response<HTTPBody> res;
        const std::string body = "new body";
        res.data.assign(body.begin(), body.end());
        res.response.statusCode = c.status;
        if (c.etag) res.response.headerFields.emplace_back("Etag", *c.etag);

        EXPECT_EQ(savingProcess<Entry::TC>(res, paths), c.result);
        EXPECT_EQ(test::readWhole(root / "documents" / "bttcs.json"), c.body);
        EXPECT_EQ(test::readWhole(root / "documents" / "TC_Checksum.txt"), c.validator);
    }
}

TEST(SavingProcess, FailsWhenTheFileCannotBeWritten) {
    test::TempDir root;
    writeFile(root / "documents", "a file where the directory should be");
    Response<HTTPBody> res;
    res.response.statusCode = 200;
    EXPECT_FALSE(savingProcess<Entry::TC>(res, Paths(root / "documents", root / "resources"),
                                          [](std::string_view) {}));
}

class DataUpdate : public ::testing::Test {
  protected:
    // Every resource answers 200 with a small body and the entity tag "<name>-1".
    void answerAll() {
        for (const auto& r : updateOrder) {
            server.answer("/api/v1" + r.origin,
                          ScriptedAnswer::json(body(r), "\"" + r.file + "-1\"", "Etag"));
        }
    }
    static std::string body(const test::ResourceFiles& r) {
        if (r.file == "encryption.json")
            return R"({"id": 1, "key_n": "0F", "key_d": "0D", "active": true, "created_at": ""})";
        // Made once: an archive made again a second later differs in its times.
        static const std::string archive = test::zipData({{"7.png", test::pngData(2, 2)}});
        if (r.file == "GraphData.zip") return archive;
        return "[]";
    }
    // Stored copies and validators from an earlier update.
    void storeEarlierDownload() {
        for (const auto& r : updateOrder) {
            writeFile(u.file(r.file), "stored " + r.file);
            writeFile(u.file(r.validator), "\"" + r.file + "-0\"");
        }
    }
    std::vector<std::string> documentsTree() const { return test::listTree(u.documents); }

    test::ScriptedHTTPServer server;
    test::UpdateFixture u{server.baseURL() + "/api/v1"};
};

TEST_F(DataUpdate, AsksForEveryResourceInOrderWithItsStoredValidator) {
    storeEarlierDownload();
    for (const auto& r : updateOrder)
        server.answer("/api/v1" + r.origin, ScriptedAnswer::notModified());
    const auto before = documentsTree();
    std::vector<ResourceUpdate> resources;

    EXPECT_EQ(u.update(&resources), true);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), updateOrder.size());
    for (std::size_t i = 0; i < updateOrder.size(); ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].target, "/api/v1" + updateOrder[i].origin);
        EXPECT_EQ(requests[i].header("If-None-Match"), "\"" + updateOrder[i].file + "-0\"");
        EXPECT_EQ(resources[i].resource, updateOrder[i].file);
    }
    // Every answer 304: nothing written, the store reloaded, success.
    EXPECT_EQ(u.outcomes(resources), std::vector<Outcome>(6, Outcome::notModified));
    auto expected = before;
    expected.push_back("images");  // made by the store's reload
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(documentsTree(), expected);
    for (const auto& r : updateOrder) EXPECT_EQ(u.read(r.file), "stored " + r.file);
    EXPECT_EQ(u.store->checksum(), "\"GraphData.zip-0\"");
}

TEST_F(DataUpdate, WithoutAServerNothingIsWrittenNorReloaded) {
    test::UpdateFixture offline{test::closedPortURL() + "/api/v1"};

    EXPECT_EQ(offline.update(), false);

    EXPECT_TRUE(test::listTree(offline.documents).empty());
    EXPECT_EQ(offline.store->checksum(), std::nullopt);  // update() never ran
    ASSERT_EQ(offline.console.lines().size(), 1u);
    EXPECT_NE(offline.console.lines()[0].find("onnect"), std::string::npos)
        << offline.console.lines()[0];
}

TEST_F(DataUpdate, ARequestThatFailsDiscardsTheAnswersBeforeIt) {
    answerAll();
    server.answer("/api/v1/encryptions/latest", ScriptedAnswer::drop());
    std::vector<ResourceUpdate> resources;

    EXPECT_EQ(u.update(&resources), false);

    EXPECT_EQ(server.requestCount(), 4u);  // nothing asked after the failure
    EXPECT_TRUE(documentsTree().empty());
    EXPECT_EQ(u.store->checksum(), std::nullopt);
    EXPECT_EQ(
        u.outcomes(resources),
        (std::vector<Outcome>{Outcome::notSaved, Outcome::notSaved, Outcome::notSaved,
                              Outcome::failed, Outcome::notRequested, Outcome::notRequested}));
}

TEST_F(DataUpdate, ATimeOutFailsTheUpdate) {
    answerAll();
    server.answer("/api/v1/locations", ScriptedAnswer::hang(std::chrono::seconds(20)));

    EXPECT_EQ(u.update(), false);

    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(documentsTree().empty());
    server.releaseHangs();
}

TEST_F(DataUpdate, SavesChangedResourcesWithTheirValidators) {
    storeEarlierDownload();
    for (const auto& r : updateOrder)
        server.answer("/api/v1" + r.origin, ScriptedAnswer::notModified());
    server.answer("/api/v1/bttcs", ScriptedAnswer::json("[]", "\"units-2\""));
    // A 200 without an entity tag: saved with the empty validator.
    server.answer("/api/v1/graphs", ScriptedAnswer::json(R"([{"id": 3, "name": "g"}])"));
    std::vector<ResourceUpdate> resources;

    EXPECT_EQ(u.update(&resources), true);

    EXPECT_EQ(u.read("bttcs.json"), "[]");
    EXPECT_EQ(u.read("TC_Checksum.txt"), "\"units-2\"");
    EXPECT_EQ(u.read("graph.json"), R"([{"id": 3, "name": "g"}])");
    EXPECT_EQ(u.read("Graphs_Checksum.txt"), "");
    EXPECT_EQ(u.read("event.json"), "stored event.json");
    EXPECT_EQ(u.outcomes(resources),
              (std::vector<Outcome>{Outcome::notModified, Outcome::notModified, Outcome::saved,
                                    Outcome::notModified, Outcome::saved, Outcome::notModified}));
    EXPECT_EQ(resources[4].detail, "\"units-2\"");
    // The store now holds what was saved.
    ASSERT_EQ(u.store->graphs().size(), 1u);
    EXPECT_EQ(u.store->graphs()[0].id, 3);
}

TEST_F(DataUpdate, AnErrorPageKeepsTheStoredCopyAndFails) {
    storeEarlierDownload();
    answerAll();
    server.answer("/api/v1/locations",
                  ScriptedAnswer::html(500, "<html><body>Internal Server Error</body></html>"));
    std::vector<ResourceUpdate> resources;

    EXPECT_EQ(u.update(&resources), false);

    EXPECT_EQ(server.requestCount(), 6u);
    // The error page replaces nothing, and the saving stops there.
    for (const auto& r : updateOrder) {
        EXPECT_EQ(u.read(r.file), "stored " + r.file);
        EXPECT_EQ(u.read(r.validator), "\"" + r.file + "-0\"");
    }
    EXPECT_EQ(resources[0].outcome, Outcome::failed);
    EXPECT_EQ(resources[0].detail, "HTTP status 500");
    EXPECT_EQ(resources[1].outcome, Outcome::notSaved);
    EXPECT_TRUE(u.store->checksum().has_value());  // the store is reloaded all the same
}

std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// A body that does not read as its resource (cut short, not JSON, the wrong
// top-level type, nested beyond the limit, an archive that does not open or
// would unpack to too much) replaces nothing: the six answers are one set, and
// every stored copy and validator stays. The update fails, naming the resource
// and why; the store is reloaded from the unchanged files.
TEST_F(DataUpdate, AnswersThatDoNotReadReplaceNothing) {
    const std::string unit = R"({"id": 1, "ip": "", "name": "N", "place": "", "uuid": "",
        "type": "bttc", "active": true, "judgment": false, "coordinate": {"lat": 24, "lng": 121}})";
    const std::string zeros(1 << 20, '\0');
    const struct {
        std::size_t resource;  // index in updateOrder
        std::string body;
        std::string reason;
    } cases[] = {
        {4, "[" + unit.substr(0, 40), "it is not JSON"},
        {4, "<html><body>Bad Gateway</body></html>", "it is not JSON"},
        {2, "\xff\xfe\n\x01 not text" + std::string(300, 'x'), "it is not JSON"},
        {0, "", "it is not JSON"},
        {4, "{" + unit.substr(1), "it is not a JSON array"},
        {3, "[1,2,3]", "it is not a JSON object"},
        {3, R"({"key_n": "0F"})", "it does not read as encryption.json"},
        {4, "[" + unit.substr(0, unit.size() - 1) + R"(, "place": )" + nestedArrays(100'000) + "}]",
         "it nests deeper than 64 levels"},
        {3, R"({"id": 1, "key_n": )" + nestedArrays(100'000) + "}",
         "it nests deeper than 64 levels"},
        {1, nestedArrays(65), "it nests deeper than 64 levels"},
        {5, "PK\x03\x04 cut short", "cannot extract GraphData.zip"},
        {5,
         test::withDeclaredSizes(
             test::zipData({{"1.png", zeros}, {"2.png", zeros}, {"3.png", zeros}}), 1u << 31),
         "declares 2147483648 bytes"},
        {5, test::withDeclaredSizes(test::zipData({{"1.png", zeros}}), 1000),
         "cannot extract GraphData.zip"},
    };
    for (const auto& c : cases) {
        const auto& r = updateOrder[c.resource];
        SCOPED_TRACE(r.file + ": " + c.reason);
        storeEarlierDownload();
        answerAll();
        server.answer("/api/v1" + r.origin, ScriptedAnswer::json(c.body, "\"bad\""));
        std::vector<ResourceUpdate> resources;

        EXPECT_EQ(u.update(&resources), false);

        for (const auto& stored : updateOrder) {
            EXPECT_EQ(u.read(stored.file), "stored " + stored.file);
            EXPECT_EQ(u.read(stored.validator), "\"" + stored.file + "-0\"");
        }
        ASSERT_EQ(resources.size(), 6u);
        for (std::size_t i = 0; i < resources.size(); ++i) {
            if (i == c.resource) continue;
            EXPECT_EQ(resources[i].outcome, Outcome::notSaved) << resources[i].resource;
        }
        EXPECT_EQ(resources[c.resource].outcome, Outcome::failed);
        EXPECT_EQ(resources[c.resource].detail.rfind("refused: ", 0), 0u)
            << resources[c.resource].detail;
        EXPECT_NE(resources[c.resource].detail.find(c.reason), std::string::npos)
            << resources[c.resource].detail;
        EXPECT_LE(resources[c.resource].detail.size(), 400u);
        EXPECT_TRUE(isValidUTF8(resources[c.resource].detail)) << resources[c.resource].detail;
        EXPECT_EQ(resources[c.resource].detail.find_first_of("\n\r"), std::string::npos);
        EXPECT_EQ(u.store->checksum(), "\"GraphData.zip-0\"");  // reloaded all the same
    }
}

// A save that fails (here the first file's place is taken by a folder) names
// the file and the reason in its detail, and the rest of the stored set stays.
TEST_F(DataUpdate, ASaveThatFailsSaysWhyAndKeepsTheStoredSet) {
    storeEarlierDownload();
    answerAll();
    // Where the sets go, a file is in the way.
    writeFile(u.documents / ".sets", "in the way");
    std::vector<ResourceUpdate> resources;

    EXPECT_EQ(u.update(&resources), false);

    ASSERT_EQ(resources.size(), updateOrder.size());
    for (const auto& resource : resources) {
        EXPECT_EQ(resource.outcome, Outcome::failed) << resource.resource;
        EXPECT_EQ(resource.detail, "cannot create the folder " + (u.documents / ".sets").string() +
                                       ": Not a directory");
    }
    for (const auto& r : updateOrder) {
        EXPECT_EQ(u.read(r.file), "stored " + r.file);
        EXPECT_EQ(u.read(r.validator), "\"" + r.file + "-0\"");
    }
    EXPECT_EQ(u.read(".sets"), "in the way");
    EXPECT_FALSE(fs::exists(u.documents / "current"));
}

// Bodies that read are saved, also when a later resource only answers 304.
TEST_F(DataUpdate, AnswersThatReadAreSavedAsASet) {
    storeEarlierDownload();
    answerAll();
    server.answer("/api/v1/graphs", ScriptedAnswer::notModified());
    std::vector<ResourceUpdate> resources;

    EXPECT_EQ(u.update(&resources), true);

    EXPECT_EQ(u.outcomes(resources),
              (std::vector<Outcome>{Outcome::saved, Outcome::saved, Outcome::notModified,
                                    Outcome::saved, Outcome::saved, Outcome::saved}));
    for (const auto& r : updateOrder) {
        if (r.file == "graph.json") continue;
        EXPECT_EQ(u.read(r.file), body(r));
        EXPECT_EQ(u.read(r.validator), "\"" + r.file + "-1\"");
    }
    EXPECT_EQ(u.read("graph.json"), "stored graph.json");
}

// The update says on the console, once, when it replaced the key messages are
// verified with, with the old and the new fingerprint.
TEST_F(DataUpdate, SaysOnceWhenTheSignatureKeyChanged) {
    const std::string fingerprint0F =
        "SHA256:dc0e9c3658a1a3ed1ec94274d8b19925c93e1abb7ddba294923ad9bde30f8cb8";
    const std::string fingerprint0F0F =
        "SHA256:22b41171273d13ac2bdb0b9625214fb5af003bc49fea9e848491ba5b90fdae77";
    const auto encryption = [&](const std::string& key_n, const std::string& tag) {
        for (const auto& r : updateOrder)
            server.answer("/api/v1" + r.origin, ScriptedAnswer::notModified());
        server.answer(
            "/api/v1/encryptions/latest",
            ScriptedAnswer::json(R"({"id": 1, "key_n": ")" + key_n +
                                     R"(", "key_d": "", "active": true, "created_at": ""})",
                                 tag));
    };
    const auto keyLines = [&] {
        std::vector<std::string> lines;
        for (const auto& line : u.console.lines())
            if (line.rfind("Signature key changed", 0) == 0) lines.push_back(line);
        return lines;
    };
    struct Step {
        const char* name;
        std::function<void()> answer;
        std::vector<std::string> linesAfter;
    };
    const Step steps[] = {
        {"the first key",
         [&] { answerAll(); },
         {"Signature key changed: (none) -> " + fingerprint0F}},
        {"nothing changed",
         [&] {
             encryption("0F", "\"same\"");
             server.answer("/api/v1/encryptions/latest", ScriptedAnswer::notModified());
         },
         {"Signature key changed: (none) -> " + fingerprint0F}},
        {"the record saved again with the same key (leading zeros do not count)",
         [&] { encryption("000f", "\"zeros\""); },
         {"Signature key changed: (none) -> " + fingerprint0F}},
        {"a new key",
         [&] { encryption("0F0F", "\"new\""); },
         {"Signature key changed: (none) -> " + fingerprint0F,
          "Signature key changed: " + fingerprint0F + " -> " + fingerprint0F0F}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.answer();
        EXPECT_EQ(u.update(), true);
        EXPECT_EQ(keyLines(), step.linesAfter);
    }
}

// What killed saves and extractions of earlier processes left is removed when
// an update starts; names of another form, and anything newer than this
// process, stay.
TEST_F(DataUpdate, LeftoversOfEarlierProcessesAreRemovedFirst) {
    for (const auto& r : updateOrder)
        server.answer("/api/v1" + r.origin, ScriptedAnswer::notModified());
    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const auto place = [&](const fs::path& path, bool folder, bool old) {
        if (folder)
            writeFile(path / "1.png", "half");
        else
            writeFile(path, "half");
        if (old) {
            fs::last_write_time(path, hourAgo);
        }
    };
    const fs::path images = u.documents / "images";
    const struct {
        fs::path path;
        bool folder;
        bool old;
        bool removed;
    } cases[] = {
        {u.documents / ".bttcs.json.a1B2c3", false, true, true},
        {u.documents / ".TC_Checksum.txt.Zz9981", false, true, true},
        {u.documents / ".GraphData.zip.qwerty", false, true, true},
        {images / ".v7.partial-AbC123", true, true, true},
        {u.documents / ".bttcs.json.fresh1", false, false, false},  // another save, right now
        {images / ".v8.partial-new123", true, false, false},
        {u.documents / ".bttcs.json.toolong", false, true, false},  // not a name of ours
        {u.documents / ".notes.txt.a1B2c3", false, true, false},
        {u.documents / "bttcs.json.a1B2c3", false, true, false},
        {u.documents / ".v7.partial-AbC123", true, true, false},  // staging only under images
        {images / ".v9.partial-AbC123", false, true, false},      // a file, not a folder
        {images / "v7", true, true, false},
        {u.documents / ".sets" / ".staging-AbC123", true, true, true},  // a set being staged
        {u.documents / ".sets" / ".staging-new123", true, false, false},
        {u.documents / ".sets" / "7", true, true, false},   // the current set
        {u.documents / ".sets" / "6", true, true, false},   // the one before
        {u.documents / ".sets" / "8", true, true, true},    // never made current
        {u.documents / ".sets" / "9", true, false, false},  // another update's, about to be
        {u.documents / ".images.old-4242", true, true, true},
        {u.documents / ".sets" / ".staging-AbC12", true, true, false},
    };
    for (const auto& c : cases) place(c.path, c.folder, c.old);
    fs::create_symlink(".sets/7", u.documents / "current");
    // The temporary links of publishing a set, by their own times.
    const struct {
        fs::path link;
        bool old;
        bool removed;
    } links[] = {
        {u.documents / ".current-4242", true, true},
        {u.documents / ".bttcs.json.link-4242", true, true},
        {u.documents / ".current-4243", false, false},
        {u.documents / ".current-x", true, false},
    };
    for (const auto& l : links) {
        fs::create_symlink(".sets/7", l.link);
        if (l.old) {
            const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, l.link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    }

    EXPECT_EQ(u.update(), true);

    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
    for (const auto& l : links)
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(l.link)), !l.removed) << l.link;
    EXPECT_TRUE(fs::exists(u.documents / ".sets" / "7" / "1.png"));  // links are not followed
}

TEST_F(DataUpdate, ANewImageArchiveIsExtractedIntoItsOwnFolder) {
    for (const auto& r : updateOrder)
        server.answer("/api/v1" + r.origin, ScriptedAnswer::notModified());
    const fs::path zip = u.root / "GraphData.zip";
    test::writeZip(zip, {{"7.png", test::pngData(4, 3)}});
    ScriptedAnswer archive;
    archive.body = test::readWhole(zip);
    archive.contentType = "application/zip";
    archive.headers = {{"ETag", "\"images-2\""}};
    server.answer("/api/v1/graphs/images", archive);

    EXPECT_EQ(u.update(), true);

    EXPECT_EQ(u.read("GraphData.zip"), archive.body);
    EXPECT_EQ(u.read("GraphData_checksum.txt"), "\"images-2\"");
    ASSERT_TRUE(u.store->imagesTargetURL());
    // In the folder of the set published, which the fixed name leads to.
    EXPECT_EQ(u.store->imagesTargetURL()->parent_path(), u.documents / ".sets" / "1" / "images");
    EXPECT_EQ(fs::read_symlink(u.documents / "images"), "current/images");
    EXPECT_TRUE(fs::exists(*u.store->imagesTargetURL() / "7.png"));
    const auto image = u.store->image(7);
    ASSERT_TRUE(image);
}

// An archive answer with these validator headers (none when empty).
ScriptedAnswer archiveAnswer(const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers) {
    ScriptedAnswer archive;
    archive.body = body;
    archive.contentType = "application/zip";
    archive.headers = std::move(headers);
    return archive;
}

// A validator that is no entity tag (too long for a server's header buffers,
// unquoted, or with characters an entity tag may not hold) is neither stored nor
// sent back; the body it came with is used all the same.
TEST_F(DataUpdate, ValidatorsThatAreNoEntityTagsAreNeitherKeptNorSent) {
    const std::string cases[] = {"\"" + std::string(16384, 'x') + "\"",
                                 std::string(250, 'a'),
                                 "\"a b\"",
                                 "W/unquoted",
                                 "\"\"\"",
                                 "w/\"lower\""};
    for (const auto& etag : cases) {
        SCOPED_TRACE(etag.substr(0, 20));
        for (const auto& r : updateOrder)
            server.answer("/api/v1" + r.origin, ScriptedAnswer::notModified());
        server.answer("/api/v1/bttcs", ScriptedAnswer::json("[]", etag));
        u.console.clear();
        std::vector<ResourceUpdate> resources;
        EXPECT_EQ(u.update(&resources), true);
        EXPECT_EQ(u.read("bttcs.json"), "[]");
        EXPECT_EQ(u.read("TC_Checksum.txt"), "");
        EXPECT_EQ(resources[4].outcome, Outcome::saved);
        EXPECT_EQ(resources[4].detail, "");
        ASSERT_EQ(u.console.lines().size(), 1u);
        EXPECT_EQ(u.console.lines()[0].rfind("bttcs.json: the server's ETag is not kept", 0), 0u)
            << u.console.lines()[0];
    }
    // An entity tag of the limit's length is one.
    const std::string longest = "W/\"" + std::string(maxValidatorBytes - 4, 'x') + "\"";
    server.answer("/api/v1/bttcs", ScriptedAnswer::json("[]", longest));
    EXPECT_EQ(u.update(), true);
    EXPECT_EQ(u.read("TC_Checksum.txt"), longest);

    // One stored by an older version is not sent: the request goes without it.
    // Each is said, in request order.
    writeFile(u.file("TC_Checksum.txt"), "\"" + std::string(16384, 'x') + "\"");
    writeFile(u.file("Location_Checksum.txt"), "unquoted");
    const auto before = server.requests().size();
    u.console.clear();
    EXPECT_EQ(u.update(), true);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + updateOrder.size());
    EXPECT_EQ(requests[before + 4].header("If-None-Match").value_or(""), "");
    EXPECT_EQ(requests[before].header("If-None-Match").value_or(""), "");
    EXPECT_EQ(u.console.lines(),
              (std::vector<std::string>{
                  "Location_Checksum.txt: the stored validator is not sent: it is not a quoted "
                  "entity tag",
                  "TC_Checksum.txt: the stored validator is not sent: it holds 16386 bytes, more "
                  "than the 1024 allowed"}));
}

// An archive served without a validator is unpacked like any other, and a
// later one without a validator replaces its images.
TEST_F(DataUpdate, AnArchiveWithoutAValidatorIsUnpacked) {
    for (const auto& r : updateOrder)
        server.answer("/api/v1" + r.origin, ScriptedAnswer::notModified());
    for (const std::uint32_t width : {2u, 3u}) {
        server.answer(
            "/api/v1/graphs/images",
            archiveAnswer(test::zipData({{"7.png", test::pngData(width, 2)},
                                         {std::to_string(width) + ".png", test::pngData(1, 1)}}),
                          {}));
        EXPECT_EQ(u.update(), true);
        EXPECT_EQ(u.read("GraphData_checksum.txt"), "");
        ASSERT_TRUE(u.store->image(7));
        EXPECT_EQ(u.store->image(7)->width, width);
        EXPECT_TRUE(u.store->image(static_cast<std::uint8_t>(width)));
    }
    EXPECT_EQ(u.store->image(2), std::nullopt);  // the first archive's images are gone
    EXPECT_EQ(test::listTree(u.documents / "images"),
              (std::vector<std::string>{"unvalidated", "unvalidated/3.png", "unvalidated/7.png"}));
}

// The update succeeds only with the images in place: an archive that cannot be
// unpacked saves nothing, and the previous images stay current.
TEST_F(DataUpdate, AnArchiveThatCannotBeUnpackedFailsTheUpdateAndKeepsThePreviousImages) {
#if !VELLBLE_FAULT_POINTS
    GTEST_SKIP() << "the library is built without fault points (VELLBLE_FAULT_POINTS)";
#endif
    storeEarlierDownload();
    test::writeZip(u.file("GraphData.zip"), {{"7.png", test::pngData(2, 2)}});
    const std::string storedArchive = u.read("GraphData.zip");
    answerAll();
    server.answer(
        "/api/v1/graphs/images",
        archiveAnswer(test::zipData({{"7.png", test::pngData(5, 5)}}), {{"ETag", "\"images-2\""}}));
    std::vector<ResourceUpdate> resources;

    {
        // The images cannot be written: the disk is full.
        test::ScopedEnvironment full("VELLBLE_FAULT_POINT", "full:extract:%22images-2%22");
        EXPECT_EQ(u.update(&resources), false);
    }

    EXPECT_EQ(resources[5].outcome, Outcome::failed);
    EXPECT_EQ(resources[5].detail.rfind("cannot unpack: cannot extract GraphData.zip: ", 0), 0u)
        << resources[5].detail;
    EXPECT_NE(resources[5].detail.find("/7.png: No space left on device"), std::string::npos)
        << resources[5].detail;
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(resources[i].outcome, Outcome::notSaved);
    // Nothing saved: the stored set and its images are the earlier ones.
    for (const auto& r : updateOrder) {
        if (r.file != "GraphData.zip") EXPECT_EQ(u.read(r.file), "stored " + r.file);
        EXPECT_EQ(u.read(r.validator), "\"" + r.file + "-0\"");
    }
    EXPECT_EQ(u.read("GraphData.zip"), storedArchive);
    ASSERT_TRUE(u.store->image(7));
    EXPECT_EQ(u.store->image(7)->width, 2u);
}

// A documents folder of the flat layout (what older versions wrote) becomes a
// set at its first update: the unchanged files and images are taken over,
// the new ones written, and the fixed names become links into the set, where
// the flat files were.
TEST_F(DataUpdate, AFlatFolderBecomesASetAtItsFirstUpdate) {
    storeEarlierDownload();
    test::writeZip(u.file("GraphData.zip"), {{"7.png", test::pngData(2, 2)}});
    const fs::path flatImages = u.documents / "images" / "%22GraphData.zip-0%22";
    writeFile(flatImages / "7.png", test::pngData(2, 2));
    for (const auto& r : updateOrder)
        server.answer("/api/v1" + r.origin, ScriptedAnswer::notModified());
    server.answer("/api/v1/events", ScriptedAnswer::json(R"([{"id": 4, "name": "e"}])", "\"e-1\""));

    EXPECT_EQ(u.update(), true);

    EXPECT_EQ(fs::read_symlink(u.documents / "current"), ".sets/1");
    const fs::path set = u.documents / ".sets" / "1";
    for (const auto& r : updateOrder) {
        for (const auto& name : {r.file, r.validator}) {
            EXPECT_EQ(fs::read_symlink(u.documents / name), "current/" + name);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(set / name))) << name;
        }
        if (r.file != "event.json" && r.file != "GraphData.zip")
            EXPECT_EQ(u.read(r.file), "stored " + r.file);
    }
    EXPECT_EQ(u.read("event.json"), R"([{"id": 4, "name": "e"}])");
    EXPECT_EQ(u.read("Events_Checksum.txt"), "\"e-1\"");
    EXPECT_EQ(fs::read_symlink(u.documents / "images"), "current/images");
    EXPECT_EQ(test::readWhole(set / "images" / "%22GraphData.zip-0%22" / "7.png"),
              test::pngData(2, 2));
    ASSERT_EQ(u.store->events().size(), 1u);
    ASSERT_TRUE(u.store->image(7));
    // Folders 0755 and files 0644, as the other files of the reference data.
    for (const auto& path : {set, set / "images", set / "images" / "%22GraphData.zip-0%22"})
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0755)) << path;
    for (const auto& path : {set / "event.json", set / "Events_Checksum.txt"})
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644)) << path;
}

// What a reader opened is one set to its end: an update publishing another
// meanwhile changes none of its files, unchanged files are shared by the sets
// (hard links, never written in place), and after the swap the current set and
// the one before it stay, the older ones go.
TEST_F(DataUpdate, AnOpenedSetStaysWholeWhileUpdatesPublishNewOnes) {
    answerAll();
    ASSERT_EQ(u.update(), true);
    const Paths paths(u.documents, u.resourcesDir);
    const Console quiet([](std::string_view) {});
    const StoredSet first = StoredSet::open(paths, quiet);
    ASSERT_TRUE(first.isGeneration());
    EXPECT_EQ(first.folder(), u.documents / ".sets" / "1");
    const auto read = [&](const StoredSet& set, const std::string& name) {
        const auto data = readCurrentCopy(set, name, std::nullopt, 1u << 20, quiet);
        return data ? std::string(data->begin(), data->end()) : std::string("(none)");
    };

    for (int version = 2; version <= 4; ++version) {
        SCOPED_TRACE(version);
        for (const auto& r : updateOrder)
            server.answer("/api/v1" + r.origin, ScriptedAnswer::notModified());
        const std::string graphs = R"([{"id": )" + std::to_string(version) + R"(, "name": "g"}])";
        server.answer("/api/v1/graphs", ScriptedAnswer::json(graphs, "\"g\""));
        ASSERT_EQ(u.update(), true);
        EXPECT_EQ(read(StoredSet::open(paths, quiet), "graph.json"), graphs);
        EXPECT_EQ(u.store->graphs().at(0).id, version);
        if (version == 2) {
            EXPECT_EQ(read(first, "graph.json"), "[]");
            EXPECT_EQ(read(first, "Graphs_Checksum.txt"), "\"graph.json-1\"");
        }
        const fs::path now = u.documents / ".sets" / std::to_string(version);
        const fs::path before = u.documents / ".sets" / std::to_string(version - 1);
        EXPECT_TRUE(fs::equivalent(now / "bttcs.json", before / "bttcs.json"));
        EXPECT_TRUE(fs::equivalent(now / "images" / "%22GraphData.zip-1%22" / "7.png",
                                   before / "images" / "%22GraphData.zip-1%22" / "7.png"));
        EXPECT_FALSE(fs::equivalent(now / "graph.json", before / "graph.json"));
        std::vector<std::string> expected = {std::to_string(version - 1), std::to_string(version)};
        if (version == 2) expected = {"1", "2"};
        std::vector<std::string> sets;
        for (const auto& entry : fs::directory_iterator(u.documents / ".sets"))
            sets.push_back(entry.path().filename().string());
        std::sort(sets.begin(), sets.end());
        EXPECT_EQ(sets, expected);
    }
}

TEST_F(DataUpdate, NeverBlocksTheRunLoop) {
    answerAll();
    ScriptedAnswer held = ScriptedAnswer::json("[]");
    held.behaviour = ScriptedAnswer::Behaviour::hang;
    held.delay = std::chrono::seconds(20);
    server.answer("/api/v1/locations", held);

    auto run = u.start();  // returns at once
    ASSERT_TRUE(test::eventually([&] { return server.requestCount() == 1; }));
    // While the first answer is held back, the loop runs other work.
    bool ran = false;
    u.loop.post([&] { ran = true; });
    EXPECT_TRUE(u.loop.runUntil([&] { return ran; }));
    EXPECT_FALSE(run->result.has_value());

    server.releaseHangs();
    ASSERT_TRUE(u.loop.runUntil([&] { return run->result.has_value(); }));
    EXPECT_EQ(run->result, true);
    EXPECT_EQ(run->handlerThread, std::this_thread::get_id());  // the loop's thread
}

TEST_F(DataUpdate, AThrowingHandlerIsReportedAndLaterUpdatesStillRun) {
    for (const auto& r : updateOrder)
        server.answer("/api/v1" + r.origin, ScriptedAnswer::notModified());
    bool called = false;
    u.updater.update([&](bool) {
        called = true;
        throw std::runtime_error("host handler broke");
    });
    ASSERT_TRUE(u.loop.runUntil([&] { return called; }));

    EXPECT_EQ(u.update(), true);
    EXPECT_EQ(u.console.lines(), std::vector<std::string>{"Data update: host handler broke"});
}

TEST_F(DataUpdate, OverlappingUpdatesRunOneAfterTheOther) {
    // The first update's answers carry new validators; the first answer waits for
    // the test, so the second update is asked for while the first runs.
    answerAll();
    server.answer("/api/v1/locations", ScriptedAnswer{ScriptedAnswer::Behaviour::hang,
                                                      200,
                                                      {{"ETag", "\"locations.json-1\""}},
                                                      "[]",
                                                      "application/json",
                                                      std::chrono::seconds(20)});
    std::vector<int> order;
    std::optional<bool> first;
    u.updater.update([&](bool ok) {  // this handler is left to the updater alone
        order.push_back(1);
        first = ok;
    });
    auto second = u.start();
    ASSERT_TRUE(test::eventually([&] { return server.requestCount() == 1; }));
    u.loop.post([&] { order.push_back(0); });
    u.loop.runUntil([&] { return !order.empty(); });

    // From now on every resource answers 304 to its new validator.
    for (const auto& r : updateOrder) {
        server.on("/api/v1" + r.origin, [r](const test::RecordedRequest& request) {
            return request.header("If-None-Match") == "\"" + r.file + "-1\""
                       ? ScriptedAnswer::notModified()
                       : ScriptedAnswer::json(body(r), "\"" + r.file + "-1\"");
        });
    }
    server.releaseHangs();
    ASSERT_TRUE(u.loop.runUntil([&] { return second->result.has_value(); }));
    order.push_back(2);

    EXPECT_EQ(first, true);
    EXPECT_EQ(second->result, true);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
    // The second update started after the first had saved: it sent the new validators.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 12u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(requests[6 + i].header("If-None-Match"), "\"" + updateOrder[i].file + "-1\"");
    }
    EXPECT_EQ(u.outcomes(second->resources), std::vector<Outcome>(6, Outcome::notModified));
}

}  // namespace
}  // namespace vellble
