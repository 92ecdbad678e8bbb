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

#include "refdata/update_fixture.hpp"
#include "support/loopback.hpp"
#include "support/run_tool.hpp"

extern char** environ;

namespace vellble {
namespace {

namespace fs = std::filesystem;
using Outcome = ResourceUpdate::Outcome;
using test::updateOrder;

std::optional<fs::path> findNginx() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
        if (::access(candidate, X_OK) == 0) return fs::path(candidate);
    }
    return std::nullopt;
}

// Whether nginx answers on the port: another process may have taken the port
// between freeLoopbackPort() and nginx's bind, and would accept the connection too.
bool nginxAnswers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = test::loopbackAddress(static_cast<std::uint16_t>(port));
    const timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string_view request = "HEAD / HTTP/1.0\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[512];
            ssize_t got = 0;
            while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer.find("\r\nServer: nginx") != std::string::npos;
}

// nginx in the foreground as a child process, everything it writes inside a
// temporary directory, serving `root` under /api/v1. Each endpoint is an
// exact-match location aliasing its file, so "/graphs" (a JSON file) and
// "/graphs/images" (the archive) can coexist.
class Nginx {
  public:
    explicit Nginx(const fs::path& root) {
        const auto binary = findNginx();
        if (!binary) {
            ADD_FAILURE() << "nginx is not installed (package nginx-light, installed by "
                             "scripts/setup.sh); the data update cannot be tested against it";
            return;
        }
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start(*binary, root);
        if (pid_ < 0)
            ADD_FAILURE() << "nginx did not start:\n" << test::readWhole(work_ / "error.log");
    }
    ~Nginx() { stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool running() const { return pid_ > 0; }
    std::string server() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string accessLog() const { return test::readWhole(work_ / "access.log"); }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    void start(const fs::path& binary, const fs::path& root) {
        port_ = test::freeLoopbackPort(SOCK_STREAM);
        const fs::path conf = work_ / "nginx.conf";
        {
            std::string locations;
            const auto w = work_.path().string();
            for (const auto& r : updateOrder) {
                locations += "        location = /api/v1" + r.origin + " { alias " +
                             (root / r.file).string() + "; }\n";
            }
            test::writeFile(conf,
                            "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                            "pid " +
                                w + "/nginx.pid;\nerror_log " + w +
                                "/error.log;\n"
                                "events { worker_connections 64; }\n"
                                "http {\n"
                                "    access_log " +
                                w +
                                "/access.log;\n"
                                "    client_body_temp_path " +
                                w +
                                "/body;\n"
                                "    proxy_temp_path " +
                                w +
                                "/proxy;\n"
                                "    fastcgi_temp_path " +
                                w +
                                "/fastcgi;\n"
                                "    uwsgi_temp_path " +
                                w +
                                "/uwsgi;\n"
                                "    scgi_temp_path " +
                                w +
                                "/scgi;\n"
                                "    default_type application/octet-stream;\n"
                                "    server {\n"
                                "        listen 127.0.0.1:" +
                                std::to_string(port_) + ";\n" + locations + "    }\n}\n");
        }
        std::vector<std::string> args = {binary.string(),
                                         "-p",
                                         work_.path().string(),
                                         "-e",
                                         (work_ / "error.log").string(),
                                         "-c",
                                         conf.string()};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return;  // exited: the port was taken
            if (nginxAnswers(port_)) {
                pid_ = pid;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    test::TempDir work_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// nginx's entity tag for a static file: modification time and size in hexadecimal.
std::string nginxETag(const fs::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    char text[64];
    std::snprintf(text, sizeof text, "\"%lx-%lx\"", static_cast<unsigned long>(info.st_mtime),
                  static_cast<unsigned long>(info.st_size));
    return text;
}

class NginxUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        test::writeFile(served / "locations.json", "[]");
        test::writeFile(served / "event.json", R"([{"id": 1, "name": "事故"}])");
        test::writeFile(served / "graph.json", R"([{"id": 7, "name": "施工"}])");
        test::writeFile(served / "encryption.json",
                        R"({"id": 1, "key_n": "0F", "key_d": "0D", "active": true,
                            "created_at": "2024-01-01"})");
        test::writeFile(served / "bttcs.json",
                        R"([{"id": 16, "ip": "", "name": "南下", "place": "", "uuid": "",
                             "type": "bttc", "active": true, "judgment": false,
                             "coordinate": {"lat": 24.0, "lng": 121.0}}])");
        test::writeZip(served / "GraphData.zip", {{"7.png", test::pngData(4, 3)}});
        nginx.emplace(served.path());
        ASSERT_TRUE(nginx->running());
    }

    test::TempDir served;
    std::optional<Nginx> nginx;
};

TEST_F(NginxUpdate, SavesEverythingThenOnlyWhatChanged) {
    test::UpdateFixture u{nginx->server() + "/api/v1"};
    std::vector<ResourceUpdate> resources;

    // First update: all six saved with nginx's validators.
    ASSERT_EQ(u.update(&resources), true);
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
    ASSERT_EQ(u.update(&resources), true);
    EXPECT_EQ(u.outcomes(resources), std::vector<Outcome>(6, Outcome::notModified));
    EXPECT_EQ(test::listTree(u.documents), tree);
    // nginx logs a request after it has sent the answer: its last lines may
    // still be on their way when the update has its answers.
    std::string log;
    std::size_t notModified = 0;
    for (int tries = 0; tries < 100 && notModified < 6; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = nginx->accessLog();
        notModified = 0;
        for (auto at = log.find("\" 304 "); at != std::string::npos;
             at = log.find("\" 304 ", at + 1))
            ++notModified;
    }
    EXPECT_EQ(notModified, 6u) << log;

    // The graph list changes on the server: only it is saved again.
    test::writeFile(served / "graph.json",
                    R"([{"id": 7, "name": "施工"}, {"id": 8, "name": "x"}])");
    fs::last_write_time(served / "graph.json",
                        fs::last_write_time(served / "graph.json") + std::chrono::seconds(5));
    ASSERT_EQ(u.update(&resources), true);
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
    EXPECT_EQ(offline.out.rfind("locations.json: failed\n", 0), 0u) << offline.out;
    // The cause once, on stderr.
    EXPECT_NE(offline.err.find("vellble: update failed: locations.json: "), std::string::npos)
        << offline.err;
    EXPECT_NE(offline.out.find("\nresult: false\n"), std::string::npos) << offline.out;
    EXPECT_EQ(test::readWhole(data / "documents" / "graph.json"),
              test::readWhole(served / "graph.json"));
}

}  // namespace
}  // namespace vellble
