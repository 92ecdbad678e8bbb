/*
 * Runs a real nginx as a child process on a free loopback port and hands it to a test only once it
 * answers HTTP. Construction finds the binary, writes a configuration with one location for each
 * entry of updateOrder, spawns the process and probes the port, trying again on a fresh port if
 * that fails. A positive pid_ means a child that has answered and is still to be reaped, which
 * stop() or the destructor does. writeReferenceData() fills a directory to serve, and nginxETag()
 * computes from a served file the validator a test should see.
 */
#pragma once

// nginx serving a directory of reference data, for the tests of the data
// update against a real server (the update command, the receiver service).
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
#include "support/read_whole.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; start() passes it to posix_spawn, so nginx
// inherits the test's environment.
extern char** environ;

namespace vellble::test {

namespace fs = std::filesystem;

// Takes the first executable candidate in this order and does not consult PATH, which often lacks
// the sbin directories for ordinary users.
inline std::optional<fs::path> findNginx() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
        if (::access(candidate, X_OK) == 0) return fs::path(candidate);
    }
    return std::nullopt;
}

// Whether nginx answers on the port: another process may have taken the port
// between freeLoopbackPort() and nginx's bind, and would accept the connection too.
inline bool nginxAnswers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopbackAddress(static_cast<std::uint16_t>(port));
    // Bounds each recv, so a process that accepts the connection but stays silent cannot hang the
    // probe.
    const timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // With HTTP/1.0 the server closes the connection after its answer, which ends the recv
        // loop below. MSG_NOSIGNAL turns a peer that has already closed into a failed send instead
        // of a SIGPIPE that would kill the test program.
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
    // The status does not matter: a 404 carries the header too, and so does the 400 that nginx
    // gives to plain HTTP on an https port, so one probe serves both modes.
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
        // Each attempt picks a new port, and pid_ stays negative until one succeeds. The failure
        // reported below does not end the test, so callers check running() themselves.
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start(*binary, root);
        if (pid_ < 0) ADD_FAILURE() << "nginx did not start:\n" << readWhole(work_ / "error.log");
    }
    ~Nginx() { stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool running() const { return pid_ > 0; }
    std::string server() const {
        return (certificate_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
    }
    // The probe from nginxAnswers() is logged here as well, so a test should count particular
    // lines and not the whole log.
    std::string accessLog() const { return readWhole(work_ / "access.log"); }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Makes a second stop(), such as the destructor's after an explicit one, do nothing;
        // kill() with -1 would signal every process the user may signal.
        pid_ = -1;
    }

  private:
    void start(const fs::path& binary, const fs::path& root) {
        port_ = freeLoopbackPort(SOCK_STREAM);
        const fs::path conf = work_ / "nginx.conf";
        {
            std::string locations;
            const auto w = work_.path().string();
            if (certificate_) {
                locations += "        ssl_certificate " + certificate_->certificate.string() +
                             ";\n        ssl_certificate_key " + certificate_->key.string() + ";\n";
            }
            // A relative `root` would be resolved against the -p prefix, not against the test's
            // working directory.
            for (const auto& r : updateOrder) {
                locations += "        location = /api/v1" + r.origin + " { alias " +
                             (root / r.file).string() + "; }\n";
            }
            // Without "daemon off" the spawned process would fork and exit, which start() would
            // take for a failure. With "master_process off" the one pid is the whole server, so a
            // signal to it leaves no worker holding the port. The temp paths replace built-in ones
            // that an ordinary user often cannot write.
            writeFile(conf,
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
                          std::to_string(port_) + (certificate_ ? " ssl" : "") + ";\n" + locations +
                          "    }\n}\n");
        }
        // -e covers the messages nginx writes before it has read error_log from the configuration.
        std::vector<std::string> args = {binary.string(),
                                         "-p",
                                         work_.path().string(),
                                         "-e",
                                         (work_ / "error.log").string(),
                                         "-c",
                                         conf.string()};
        // These pointers lead into the strings of `args`, which must stay unchanged until the
        // spawn.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // This also reaps the child, so no kill is needed. It comes before the probe so that a
            // child already gone is not credited with another nginx's answer on the port.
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
    // Members are destroyed after the destructor's body, so nginx has stopped before its working
    // directory goes.
    TempDir work_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// nginx's entity tag for a static file: modification time and size in hexadecimal.
inline std::string nginxETag(const fs::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    char text[64];
    // The quotes belong to the tag: a 2-byte file modified at 1700000000 gives "6553f100-2". Time
    // counts in whole seconds, so a rewrite of equal size within the same second keeps the tag.
    std::snprintf(text, sizeof text, "\"%lx-%lx\"", static_cast<unsigned long>(info.st_mtime),
                  static_cast<unsigned long>(info.st_size));
    return text;
}

// The six resources of a small reference data set, written into `root`.
inline void writeReferenceData(const fs::path& root) {
    // The file names must be those in updateOrder, since nginx serves `root / r.file`.
    writeFile(root / "locations.json", "[]");
    writeFile(root / "event.json", R"([{"id": 1, "name": "事故"}])");
    writeFile(root / "graph.json", R"([{"id": 7, "name": "施工"}])");
    writeFile(root / "encryption.json",
              R"({"id": 1, "key_n": "0F", "key_d": "0D", "active": true,
                "created_at": "2024-01-01"})");
    writeFile(root / "bttcs.json",
              R"([{"id": 16, "ip": "", "name": "南下", "place": "", "uuid": "",
                 "type": "bttc", "active": true, "judgment": false,
                 "coordinate": {"lat": 24.0, "lng": 121.0}}])");
    // The archive's one entry, 7.png, matches the id 7 in graph.json.
    writeZip(root / "GraphData.zip", {{"7.png", pngData(4, 3)}});
}

}  // namespace vellble::test
