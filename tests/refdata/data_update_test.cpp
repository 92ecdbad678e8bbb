#include "vellble/refdata/data_update.hpp"

#include <gtest/gtest.h>

#include "request/request_fixture.hpp"
#include "support/scoped_environment.hpp"
#include "support/scripted_http_server.hpp"
#include "update_fixture.hpp"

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
        EXPECT_EQ(test::readFile(root / "documents" / "bttcs.json"), c.body);
        EXPECT_EQ(test::readFile(root / "documents" / "TC_Checksum.txt"), c.validator);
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
        return r.file == "encryption.json" ? R"({"id": 1, "key_n": "0F", "key_d": "0D",
                                                "active": true, "created_at": ""})"
                                           : "[]";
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

TEST_F(DataUpdate, ANewImageArchiveIsExtractedIntoItsOwnFolder) {
    for (const auto& r : updateOrder)
        server.answer("/api/v1" + r.origin, ScriptedAnswer::notModified());
    const fs::path zip = u.root / "GraphData.zip";
    test::writeZip(zip, {{"7.png", test::pngData(4, 3)}});
    ScriptedAnswer archive;
    archive.body = test::readFile(zip);
    archive.contentType = "application/zip";
    archive.headers = {{"ETag", "\"images-2\""}};
    server.answer("/api/v1/graphs/images", archive);

    EXPECT_EQ(u.update(), true);

    EXPECT_EQ(u.read("GraphData.zip"), archive.body);
    EXPECT_EQ(u.read("GraphData_checksum.txt"), "\"images-2\"");
    ASSERT_TRUE(u.store->imagesTargetURL());
    EXPECT_EQ(u.store->imagesTargetURL()->parent_path(), u.documents / "images");
    EXPECT_TRUE(fs::exists(*u.store->imagesTargetURL() / "7.png"));
    const auto image = u.store->image(7);
    ASSERT_TRUE(image);
}

TEST_F(DataUpdate, NeverBlocksTheRunLoop) {
    answerAll();
    server.answer("/api/v1/locations", ScriptedAnswer::hang(std::chrono::seconds(20)));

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
                       : ScriptedAnswer::json("[]", "\"" + r.file + "-1\"");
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
