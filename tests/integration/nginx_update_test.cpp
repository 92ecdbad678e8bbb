// The data update and the update command against nginx serving a directory of
// reference data, with nginx's own entity tags and 304 answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integration/nginx_server.hpp"
#include "refdata/update_fixture.hpp"
#include "support/loopback.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_environment.hpp"

// Runs the data update against a real nginx that serves a temporary folder, first through the
// update fixture in this process, then through the command-line tool as a separate process. The
// expected values are computed from the served files themselves, so bodies and validators are
// compared with what nginx had on disk. The tests repeat an update over the same documents,
// because the second run depends on the validators the first one saved. The TLS cases start a
// separate nginx for each certificate and check whether the update succeeds or is refused with the
// right cause.
extern char** environ;

namespace vellble {
namespace {

namespace fs = std::filesystem;
using Outcome = ResourceUpdate::Outcome;
using test::updateOrder;

using test::Certificate;
using test::Nginx;
using test::nginxETag;
using test::writeReferenceData;

class NginxUpdate : public ::testing::Test {
  protected:
    // The reference data is written before nginx starts on the folder. A fatal failure here makes
    // GoogleTest skip the test body, so the tests can use nginx without checking it again.
    void SetUp() override {
        writeReferenceData(served.path());
        nginx.emplace(served.path());
        ASSERT_TRUE(nginx->running());
    }

    test::TempDir served;
    // Optional because the server can only be built once the folder has its files. Declared after
    // the folder, it is destroyed first, so the folder outlives the server that reads from it.
    std::optional<Nginx> nginx;
};

TEST_F(NginxUpdate, SavesEverythingThenOnlyWhatChanged) {
    test::UpdateFixture u{nginx->server() + "/api/v1"};
    std::vector<ResourceUpdate> resources;

    // First update: all six saved with nginx's validators.
    ASSERT_EQ(u.update(&resources), true);
    // Outcomes are compared by position, so a missing or extra resource fails here as well as a
    // wrong outcome.
    EXPECT_EQ(u.outcomes(resources), std::vector<Outcome>(6, Outcome::saved));
    for (const auto& r : updateOrder) {
        SCOPED_TRACE(r.file);
        EXPECT_EQ(u.read(r.file), test::readWhole(served / r.file));
        EXPECT_EQ(u.read(r.validator), nginxETag(served / r.file));
    }
    ASSERT_TRUE(u.store->search(16));
    EXPECT_EQ(u.store->search(16)->name, "南下");
    EXPECT_TRUE(u.store->image(7));

    // Second update: six 304s, nothing written.
    const auto tree = test::listTree(u.documents);
    // The tree was listed just before this call; comparing it with a second listing afterwards
    // shows whether the 304 answers left the documents alone.
    ASSERT_EQ(u.update(&resources), true);
    EXPECT_EQ(u.outcomes(resources), std::vector<Outcome>(6, Outcome::notModified));
    EXPECT_EQ(test::listTree(u.documents), tree);
    // nginx logs a request after it has sent the answer: its last lines may
    // still be on their way when the update has its answers.
    std::string log;
    std::size_t notModified = 0;
    // Polls up to 100 times with 50 ms between reads, so about five seconds at worst. Each pass
    // rereads the whole log and counts from zero; carrying the count over would count the earlier
    // lines twice.
    for (int tries = 0; tries < 100 && notModified < 6; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = nginx->accessLog();
        notModified = 0;
        // The closing quote of the logged request comes right before the status, so the pattern
        // does not match a 304 elsewhere in a line, such as a byte count.
        for (auto at = log.find("\" 304 "); at != std::string::npos;
             at = log.find("\" 304 ", at + 1))
            ++notModified;
    }
    EXPECT_EQ(notModified, 6u) << log;

    // The graph list changes on the server: only it is saved again.
    test::writeFile(served / "graph.json",
                    R"([{"id": 7, "name": "施工"}, {"id": 8, "name": "x"}])");
    // nginx builds its entity tag from the modification time in whole seconds and the length. A
    // rewrite within the same second would differ by length alone; moving the time five seconds
    // ahead makes the time part differ too.
    fs::last_write_time(served / "graph.json",
                        fs::last_write_time(served / "graph.json") + std::chrono::seconds(5));
    ASSERT_EQ(u.update(&resources), true);
    // The third place belongs to graph.json; the other five must still be answered from their
    // saved validators.
    EXPECT_EQ(
        u.outcomes(resources),
        (std::vector<Outcome>{Outcome::notModified, Outcome::notModified, Outcome::saved,
                              Outcome::notModified, Outcome::notModified, Outcome::notModified}));
    EXPECT_EQ(u.read("graph.json"), test::readWhole(served / "graph.json"));
    EXPECT_EQ(u.read("Graphs_Checksum.txt"), nginxETag(served / "graph.json"));
    EXPECT_EQ(u.store->graphs().size(), 2u);
}

TEST_F(NginxUpdate, TheUpdateCommandTellsWhatHappenedToEachResource) {
    test::TempDir data;
    // The same arguments serve all three runs, so each process finds the documents the one before
    // it left on disk.
    const std::vector<std::string> args = {"update",
                                           "--server",
                                           nginx->server(),
                                           "--documents",
                                           (data / "documents").string(),
                                           "--resources",
                                           (data / "resources").string()};
    const auto first = test::runTool(VELLBLE_CLI_PATH, args);
    EXPECT_EQ(first.exitCode, 0) << first.err;
    std::string expected;
    for (const auto& r : updateOrder)
        expected += r.file + ": saved, validator " + nginxETag(served / r.file) + "\n";
    // The whole output is compared, not searched: one line per resource in update order, then the
    // result, and nothing else.
    EXPECT_EQ(first.out, expected + "result: true\n");

    const auto second = test::runTool(VELLBLE_CLI_PATH, args);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    expected.clear();
    for (const auto& r : updateOrder) expected += r.file + ": not modified\n";
    EXPECT_EQ(second.out, expected + "result: true\n");

    // Without the server the update fails and says why.
    nginx->stop();
    const auto offline = test::runTool(VELLBLE_CLI_PATH, args);
    EXPECT_EQ(offline.exitCode, 1);
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // output begins with the failed first resource.
    EXPECT_EQ(offline.out.rfind("locations.json: failed\n", 0), 0u) << offline.out;
    // The cause once, on stderr.
    EXPECT_NE(offline.err.find("vellble: update failed: locations.json: "), std::string::npos)
        << offline.err;
    EXPECT_NE(offline.out.find("\nresult: false\n"), std::string::npos) << offline.out;
    // A failed update must leave the copy saved by the first run in place.
    EXPECT_EQ(test::readWhole(data / "documents" / "graph.json"),
              test::readWhole(served / "graph.json"));
}

// A self-signed certificate (its own authority) for 127.0.0.1 or another name,
// made with the openssl command.
Certificate makeCertificate(const fs::path& folder, const std::string& subjectAltName) {
    const Certificate made{folder / "certificate.pem", folder / "key.pem"};
    const auto run = test::runTool(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", made.key.string(), "-out", made.certificate.string(), "-days", "2", "-subj",
         "/CN=vellble test", "-addext", "subjectAltName=" + subjectAltName});
    // A non-fatal check, because GoogleTest's fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_EQ(run.exitCode, 0) << "openssl (package openssl, installed by scripts/setup.sh): "
                               << run.err;
    return made;
}

// https: the server's certificate is verified, and so is the name it was issued
// for; a deployment trusts its own authority through CURL_CA_BUNDLE.
TEST(NginxTlsUpdate, TheUpdateTrustsOnlyAVerifiedServer) {
    struct Case {
        const char* name;
        const char* subjectAltName;
        enum class Authorities { system, served, missingFile } authorities;
        int exitCode;
        const char* stderrHas;
    };
    using A = Case::Authorities;
    // The first two cases differ only in the configured authority, the second and third only in
    // the name on the certificate, so each refusal has a single cause.
    const Case cases[] = {
        {"self-signed, authority not configured", "IP:127.0.0.1", A::system, 1,
         "vellble: update failed: locations.json: SSL certificate problem: self-signed "
         "certificate"},
        {"authority configured", "IP:127.0.0.1", A::served, 0, ""},
        {"authority configured, issued for another host", "DNS:elsewhere.example", A::served, 1,
         "vellble: update failed: locations.json: SSL: no alternative certificate subject name "
         "matches target host name '127.0.0.1'"},
        {"configured authorities file missing", "IP:127.0.0.1", A::missingFile, 1,
         "vellble: update failed: locations.json: error setting certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New folders for every case, so documents saved by the accepted case cannot be mistaken
        // for those of a refused one.
        test::TempDir served, keys, data;
        writeReferenceData(served.path());
        const Certificate certificate = makeCertificate(keys.path(), c.subjectAltName);
        Nginx nginx(served.path(), certificate);
        ASSERT_TRUE(nginx.running());
        // Kept in a named string because the pointer passed on below refers to its characters. For
        // the system authorities it stays empty and a null pointer is passed instead of a path.
        const std::string bundle = c.authorities == A::served ? certificate.certificate.string()
                                   : c.authorities == A::missingFile
                                       ? (keys / "absent.pem").string()
                                       : std::string();
        test::ScopedEnvironment authorities("CURL_CA_BUNDLE",
                                            bundle.empty() ? nullptr : bundle.c_str());
        const auto run =
            test::runTool(VELLBLE_CLI_PATH, {"update", "--server", nginx.server(), "--documents",
                                             (data / "documents").string(), "--resources",
                                             (data / "resources").string()});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE(run.err.find(c.stderrHas), std::string::npos) << run.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(test::readWhole(data / "documents" / "bttcs.json"),
                      test::readWhole(served / "bttcs.json"));
        } else {
            // Nothing of a refused server is kept.
            EXPECT_EQ(run.out.rfind("locations.json: failed\n", 0), 0u) << run.out;
            // Paired with the accepted case, which compares this same file with the served one.
            EXPECT_FALSE(fs::exists(data / "documents" / "bttcs.json"));
        }
    }
}

}  // namespace
}  // namespace vellble
