// vellble update as a process: what a kill in the middle of an update leaves,
// and what the next update makes of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "refdata/update_fixture.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_environment.hpp"
#include "support/scripted_http_server.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble {
namespace {

namespace fs = std::filesystem;
using test::ScriptedAnswer;
using test::updateOrder;

// A process killed in the middle of an update, while a new copy is written or
// while the new image archive is unpacked, leaves a temporary file or a staging
// folder behind (and possibly some new copies beside old ones); the next update,
// in a new process, removes what was left and completes the set.
TEST(UpdateAfterAKill, TheNextUpdateLeavesACleanAndCompleteSet) {
    const std::string png = test::pngData(2, 2);
    // Made once: an archive made again a second later differs in its times.
    const std::string archive = test::zipData({{"7.png", png}, {"8.png", png}});
    const auto body = [&](const test::ResourceFiles& r) -> std::string {
        if (r.file == "encryption.json")
            return R"({"id": 1, "key_n": "0F", "key_d": "0D", "active": true, "created_at": ""})";
        if (r.file == "GraphData.zip") return archive;
        return "[]";
    };
    const struct {
        const char* point;
        const char* leftover;  // in the name of what the kill left
    } cases[] = {
        {"save:encryption.json", ".encryption.json."},
        {"save:GraphData_checksum.txt", ".GraphData_checksum.txt."},
        {"extract", ".partial-"},
    };
#if !VELLBLE_FAULT_POINTS
    GTEST_SKIP() << "the library is built without fault points (VELLBLE_FAULT_POINTS)";
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        test::TempDir root;
        const fs::path documents = root / "documents";
        fs::create_directories(root / "resources");
        test::ScriptedHTTPServer server;
        for (const auto& r : updateOrder) {
            const std::string etag = "\"" + r.file + "-1\"";
            const std::string answer = body(r);
            server.on("/api/v1" + r.origin, [etag, answer](const test::RecordedRequest& request) {
                return request.header("If-None-Match") == etag ? ScriptedAnswer::notModified()
                                                               : ScriptedAnswer::json(answer, etag);
            });
        }
        const std::vector<std::string> args = {"update",
                                               "--server",
                                               server.baseURL(),
                                               "--documents",
                                               documents.string(),
                                               "--resources",
                                               (root / "resources").string()};
        test::ToolRun killed;
        {
            test::ScopedEnvironment fault("VELLBLE_FAULT_POINT", c.point);
            killed = test::runTool(VELLBLE_CLI_PATH, args);
        }
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
        const auto left = test::listTree(documents);
        EXPECT_TRUE(std::any_of(left.begin(), left.end(), [&](const std::string& path) {
            return path.find(c.leftover) != std::string::npos;
        })) << ::testing::PrintToString(left);

        const auto next = test::runTool(VELLBLE_CLI_PATH, args);
        ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
        EXPECT_NE(next.out.find("result: true"), std::string::npos) << next.out;

        const std::string folder = "images/" + safePathComponent("\"GraphData.zip-1\"");
        std::vector<std::string> expected = {"images", folder, folder + "/7.png",
                                             folder + "/8.png"};
        for (const auto& r : updateOrder) {
            expected.push_back(r.file);
            expected.push_back(r.validator);
            EXPECT_EQ(test::readWhole(documents / r.file), body(r)) << r.file;
            EXPECT_EQ(test::readWhole(documents / r.validator), "\"" + r.file + "-1\"");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(test::listTree(documents), expected);
    }
}

// Without --server and without VELLBLE_SERVER nothing is contacted: one line
// says how to configure a server (exit 1), and no folder is made. An empty
// setting is none.
TEST(Update, WithoutAServerContactsNothingAndSaysHowToConfigureOne) {
    for (const char* setting : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(setting ? "empty VELLBLE_SERVER" : "no VELLBLE_SERVER");
        test::ScopedEnvironment server("VELLBLE_SERVER", setting);
        test::TempDir root;
        const auto run = test::runTool(VELLBLE_CLI_PATH,
                                       {"update", "--documents", (root / "documents").string()});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "vellble: no reference-data server is configured: pass --server URL or set "
                  "VELLBLE_SERVER\n");
        EXPECT_FALSE(fs::exists(root / "documents"));
    }
}

// A documents folder that does not exist yet is made, with its parents, before
// the update: a fresh setup needs no step of its own. One that cannot be made
// is named in one line.
TEST(Update, MakesTheDocumentsFolderWithItsParents) {
    test::ScriptedHTTPServer server;
    for (const auto& r : updateOrder)
        server.on("/api/v1" + r.origin, [&r](const test::RecordedRequest&) {
            return ScriptedAnswer::json(
                r.file == "encryption.json" ? R"({"id": 1, "key_n": "0F", "key_d": "0D", )"
                                              R"("active": true, "created_at": ""})"
                : r.file == "GraphData.zip" ? test::zipData({{"7.png", test::pngData(2, 2)}})
                                            : std::string("[]"),
                "\"" + r.file + "\"");
        });
    test::TempDir root;
    fs::create_directories(root / "resources");
    const auto documents = root / "a" / "b" / "documents";
    const auto run = test::runTool(
        VELLBLE_CLI_PATH, {"update", "--server", server.baseURL(), "--documents",
                           documents.string(), "--resources", (root / "resources").string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("result: true"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("filesystem error"), std::string::npos) << run.err;
    for (const auto& r : updateOrder) EXPECT_TRUE(fs::exists(documents / r.file)) << r.file;

    // A file where a parent folder should be.
    test::writeFile(root / "file", "");
    const auto blocked = root / "file" / "documents";
    const auto refused = test::runTool(
        VELLBLE_CLI_PATH, {"update", "--server", server.baseURL(), "--documents", blocked.string(),
                           "--resources", (root / "resources").string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind(
                  "vellble: cannot create the documents folder " + blocked.string() + ": ", 0),
              0u)
        << refused.err;
    EXPECT_EQ(test::lines(refused.err).size(), 1u) << refused.err;
}

}  // namespace
}  // namespace vellble
