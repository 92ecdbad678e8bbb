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
#include "support/scoped_environment.hpp"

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

// A certificate and its key for nginx to serve https with.
struct Certificate {
    fs::path certificate;
    fs::path key;
};

// nginx in the foreground as a child process, everything it writes inside a
// temporary directory, serving `root` under /api/v1 (over https with
// `certificate`). Each endpoint is an exact-match location aliasing its file, so
// "/graphs" (a JSON file) and "/graphs/images" (the archive) can coexist.
class Nginx {
  public:
    explicit Nginx(const fs::path& root, std::optional<Certificate> certificate = std::nullopt)
        : certificate_(std::move(certificate)) {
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
    std::string server() const {
        return (certificate_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
    }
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
            if (certificate_) {
                locations += "        ssl_certificate " + certificate_->certificate.string() +
                             ";\n        ssl_certificate_key " + certificate_->key.string() + ";\n";
            }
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
                                std::to_string(port_) + (certificate_ ? " ssl" : "") + ";\n" +
                                locations + "    }\n}\n");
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

    std::optional<Certificate> certificate_;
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

// The six resources of a small reference data set, written into `root`.
void writeReferenceData(const fs::path& root) {
    test::writeFile(root / "locations.json", "[]");
    test::writeFile(root / "event.json", R"([{"id": 1, "name": "事故"}])");
    test::writeFile(root / "graph.json", R"([{"id": 7, "name": "施工"}])");
    test::writeFile(root / "encryption.json",
                    R"({"id": 1, "key_n": "0F", "key_d": "0D", "active": true,
                "created_at": "2024-01-01"})");
    test::writeFile(root / "bttcs.json",
                    R"([{"id": 16, "ip": "", "name": "南下", "place": "", "uuid": "",
                 "type": "bttc", "active": true, "judgment": false,
                 "coordinate": {"lat": 24.0, "lng": 121.0}}])");
    test::writeZip(root / "GraphData.zip", {{"7.png", test::pngData(4, 3)}});
}

class NginxUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        writeReferenceData(served.path());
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

// A self-signed certificate (its own authority) for 127.0.0.1 or another name,
// made with the openssl command.
Certificate makeCertificate(const fs::path& folder, const std::string& subjectAltName) {
    const Certificate made{folder / "certificate.pem", folder / "key.pem"};
    const auto run = test::runTool(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", made.key.string(), "-out", made.certificate.string(), "-days", "2", "-subj",
         "/CN=vellble test", "-addext", "subjectAltName=" + subjectAltName});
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
        test::TempDir served, keys, data;
        writeReferenceData(served.path());
        const Certificate certificate = makeCertificate(keys.path(), c.subjectAltName);
        Nginx nginx(served.path(), certificate);
        ASSERT_TRUE(nginx.running());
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
            EXPECT_FALSE(fs::exists(data / "documents" / "bttcs.json"));
        }
    }
}

}  // namespace
}  // namespace vellble
