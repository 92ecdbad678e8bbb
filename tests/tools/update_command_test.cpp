// vellble update as a process: what a kill in the middle of an update leaves,
// and what the next update makes of it.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "refdata/update_fixture.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_environment.hpp"
#include "support/scripted_http_server.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/refdata/stored_set.hpp"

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

        // The killed update's staging folder is gone; the set the next one
        // published is the first, and the fixed names lead into it.
        const std::string folder = "images/" + safePathComponent("\"GraphData.zip-1\"");
        std::vector<std::string> expected = {"current",
                                             ".sets",
                                             ".sets/1",
                                             "images",
                                             ".sets/1/images",
                                             ".sets/1/" + folder,
                                             ".sets/1/" + folder + "/7.png",
                                             ".sets/1/" + folder + "/8.png"};
        for (const auto& r : updateOrder) {
            for (const auto& name : {r.file, r.validator}) {
                expected.push_back(name);
                expected.push_back(".sets/1/" + name);
            }
            EXPECT_EQ(test::readWhole(documents / r.file), body(r)) << r.file;
            EXPECT_EQ(test::readWhole(documents / r.validator), "\"" + r.file + "-1\"");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(test::listTree(documents), expected);
    }
}

// Two versions of the server's data: the second changes the event and graph
// types and the image archive, and answers 304 for the other three.
class TwoVersions {
  public:
    TwoVersions() {
        const std::string png = test::pngData(2, 2);
        // Made once: an archive made again a second later differs in its times.
        archives_[1] = test::zipData({{"7.png", png}, {"8.png", png}});
        archives_[2] = test::zipData({{"7.png", test::pngData(3, 3)}, {"9.png", png}});
        for (const auto& r : updateOrder) {
            server.on("/api/v1" + r.origin, [this, r](const test::RecordedRequest& request) {
                const int at = version(r.file);
                const std::string etag = "\"" + r.file + "-" + std::to_string(at) + "\"";
                return request.header("If-None-Match") == etag
                           ? ScriptedAnswer::notModified()
                           : ScriptedAnswer::json(body(r.file, at), etag);
            });
        }
    }
    static bool changes(const std::string& file) {
        return file == "event.json" || file == "graph.json" || file == "GraphData.zip";
    }
    // The version of `file` the server has now.
    int version(const std::string& file) const { return changes(file) ? published.load() : 1; }
    std::string body(const std::string& file, int at) const {
        if (file == "encryption.json")
            return R"({"id": 1, "key_n": "0F", "key_d": "0D", "active": true, "created_at": ""})";
        if (file == "GraphData.zip") return archives_.at(at);
        if (at == 1) return "[]";
        return R"([{"id": 2, "name": "new )" + file + R"("}])";
    }
    std::atomic<int> published{1};
    test::ScriptedHTTPServer server;

  private:
    std::map<int, std::string> archives_;
};

// A set as it reads: every file and validator by name, and the images of the
// archive's folder, each with its contents ("(none)" for a missing file).
using SetContents = std::map<std::string, std::string>;

// Read as the library reads it (one open set), and checked against what a
// host reads through the fixed names.
SetContents readSet(const fs::path& documents) {
    const Paths paths(documents, documents / "no-resources");
    const Console quiet([](std::string_view) {});
    const StoredSet set = StoredSet::open(paths, quiet);
    SetContents contents;
    for (const auto& r : updateOrder) {
        for (const auto& name : {r.file, r.validator}) {
            const auto data = readCurrentCopy(set, name, std::nullopt, 1u << 30, quiet);
            contents[name] = data ? std::string(data->begin(), data->end()) : "(none)";
            EXPECT_EQ(fs::exists(documents / name) ? test::readWhole(documents / name) : "(none)",
                      contents[name])
                << name << " by its fixed name";
        }
    }
    if (!set.folder()) return contents;
    const auto folder =
        *set.folder() / "images" / imagesFolderName(contents["GraphData_checksum.txt"]);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        contents["images/" + entry.path().filename().string()] = test::readWhole(entry.path());
    return contents;
}

std::vector<std::string> updateArgs(const std::string& server, const fs::path& root) {
    return {"update",      server,
            "--documents", (root / "documents").string(),
            "--resources", (root / "resources").string()};
}

// A process killed at any step of an update leaves a documents folder that
// reads as the set before it, up to the swap, or the new set, from the swap
// on: never a mix. The next update completes and leaves no more than the
// current set and the one before it.
TEST(UpdateKilledAtEachStep, LeavesTheOldSetOrTheNewOneAndTheNextUpdateTidiesUp) {
#if !VELLBLE_FAULT_POINTS
    GTEST_SKIP() << "the library is built without fault points (VELLBLE_FAULT_POINTS)";
#endif
    const struct {
        const char* point;
        bool published;  // the kill came after the swap
    } cases[] = {
        {"extract", false},                      // the new images, first in the staging folder
        {"stage:locations.json", false},         // an unchanged file taken over
        {"save:event.json", false},              // the first new file
        {"save:GraphData_checksum.txt", false},  // the last file
        {"staged", false},                       // the staging folder complete and flushed
        {"swap", false},                         // the new link made, not yet swapped
        {"swapped", true},
        {"cleanup", true},
    };
    TwoVersions server;
    const std::string base = "--server=" + server.server.baseURL();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        test::TempDir root;
        fs::create_directories(root / "resources");
        const auto args = updateArgs(base, root.path());
        const fs::path documents = root / "documents";
        server.published = 1;
        const auto first = test::runTool(VELLBLE_CLI_PATH, args);
        ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
        const SetContents old = readSet(documents);
        ASSERT_EQ(old.at("images/8.png"), test::pngData(2, 2));

        server.published = 2;
        test::ToolRun killed;
        {
            test::ScopedEnvironment fault("VELLBLE_FAULT_POINT", c.point);
            killed = test::runTool(VELLBLE_CLI_PATH, args);
        }
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
        const SetContents after = readSet(documents);
        if (!c.published) {
            EXPECT_EQ(after, old);
        } else {
            EXPECT_EQ(after.at("graph.json"), server.body("graph.json", 2));
            EXPECT_EQ(after.at("images/9.png"), test::pngData(2, 2));
            EXPECT_EQ(after.count("images/8.png"), 0u);
        }

        const auto next = test::runTool(VELLBLE_CLI_PATH, args);
        ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
        const SetContents fresh = readSet(documents);
        EXPECT_EQ(fresh.at("event.json"), server.body("event.json", 2));
        EXPECT_EQ(fresh.at("bttcs.json"), "[]");
        EXPECT_EQ(fresh.at("Graphs_Checksum.txt"), "\"graph.json-2\"");
        EXPECT_EQ(fresh.at("TC_Checksum.txt"), "\"bttcs.json-1\"");
        EXPECT_EQ(fresh.at("images/7.png"), test::pngData(3, 3));
        if (c.published) {
            EXPECT_EQ(fresh, after);
        }
        // Nothing of the killed update is left: two sets at most, no staging
        // folder, no temporary link.
        std::vector<std::string> sets;
        for (const auto& entry : fs::directory_iterator(documents / ".sets"))
            sets.push_back(entry.path().filename().string());
        EXPECT_LE(sets.size(), 2u) << ::testing::PrintToString(sets);
        for (const auto& name : sets) EXPECT_NE(name.front(), '.') << name;
        for (const auto& path : test::listTree(documents))
            EXPECT_TRUE(path == ".sets" || path.starts_with(".sets/") || path.front() != '.')
                << path;
    }
}

// A small file system of its own for the documents, where the test may make
// one (as root, which CI is); unmounted at the end.
class SmallDisk {
  public:
    explicit SmallDisk(const fs::path& where) : where_(where) {
        fs::create_directories(where_);
        mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=512k,mode=0755") == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Writes a file until the disk holds no more.
    void fill() const {
        std::ofstream filler(where_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) filler.flush();
    }
    void empty() const { fs::remove(where_ / "filler"); }
    bool makeReadOnly() const {
        return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=512k") == 0;
    }

  private:
    fs::path where_;
    bool mounted_ = false;
    std::string why_;
};

// An update that cannot write its set (a full disk, a read-only file system)
// fails with exit 1, naming the file and the system's reason, and the set
// before it stays current and whole; once there is room, the next update
// publishes the new set.
TEST(UpdateThatCannotWrite, FailsNamingTheCauseAndKeepsTheCurrentSet) {
    TwoVersions server;
    const std::string base = "--server=" + server.server.baseURL();
    test::TempDir root;
    fs::create_directories(root / "resources");
    SmallDisk disk(root / "documents");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why();
    const auto args = updateArgs(base, root.path());
    const fs::path documents = root / "documents";
    ASSERT_EQ(test::runTool(VELLBLE_CLI_PATH, args).exitCode, 0);
    const SetContents old = readSet(documents);

    server.published = 2;
    disk.fill();
    const auto full = test::runTool(VELLBLE_CLI_PATH, args);
    EXPECT_EQ(full.exitCode, 1) << full.out << full.err;
    EXPECT_NE(full.out.find("result: false"), std::string::npos) << full.out;
    EXPECT_EQ(full.err.rfind("vellble: update failed: ", 0), 0u) << full.err;
    EXPECT_NE(full.err.find(": No space left on device\n"), std::string::npos) << full.err;
    EXPECT_NE(full.err.find((documents / ".sets").string()), std::string::npos) << full.err;
    EXPECT_EQ(readSet(documents), old);

    disk.empty();
    ASSERT_TRUE(disk.makeReadOnly()) << std::strerror(errno);
    const auto readOnly = test::runTool(VELLBLE_CLI_PATH, args);
    EXPECT_EQ(readOnly.exitCode, 1) << readOnly.out << readOnly.err;
    EXPECT_NE(readOnly.err.find(": Read-only file system\n"), std::string::npos) << readOnly.err;
    EXPECT_EQ(readSet(documents), old);
}

// Where no small disk can be made: a write that fails as on a full disk.
TEST(UpdateThatCannotWrite, AnInjectedFullDiskFailsTheUpdateAndKeepsTheCurrentSet) {
#if !VELLBLE_FAULT_POINTS
    GTEST_SKIP() << "the library is built without fault points (VELLBLE_FAULT_POINTS)";
#endif
    TwoVersions server;
    test::TempDir root;
    fs::create_directories(root / "resources");
    const auto args = updateArgs("--server=" + server.server.baseURL(), root.path());
    const fs::path documents = root / "documents";
    ASSERT_EQ(test::runTool(VELLBLE_CLI_PATH, args).exitCode, 0);
    const SetContents old = readSet(documents);

    server.published = 2;
    test::ToolRun full;
    {
        test::ScopedEnvironment fault("VELLBLE_FAULT_POINT", "full:write:graph.json");
        full = test::runTool(VELLBLE_CLI_PATH, args);
    }
    EXPECT_EQ(full.exitCode, 1) << full.out << full.err;
    EXPECT_NE(full.out.find("event.json: not saved: another resource failed\n"), std::string::npos)
        << full.out;
    EXPECT_EQ(full.err.rfind("vellble: update failed: graph.json: cannot write ", 0), 0u)
        << full.err;
    EXPECT_NE(full.err.find("/graph.json: No space left on device\n"), std::string::npos)
        << full.err;
    EXPECT_EQ(readSet(documents), old);
    EXPECT_EQ(test::runTool(VELLBLE_CLI_PATH, args).exitCode, 0);
    EXPECT_EQ(readSet(documents).at("graph.json"), server.body("graph.json", 2));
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
