#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace vellble::test {

// One request as the scripted server received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // the target before "?", not decoded
    std::string query;   // the target after "?", not decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header field of that name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// How the server answers one request.
struct ScriptedAnswer {
    enum class Behaviour {
        respond,  // status, header fields and body at once
        hang,     // the same after `delay`, or as soon as released or the server stops
        drop,     // status line and header fields promising a body, then the connection closes
        trickle,  // the body one byte at a time with `delay` between bytes (chunked)
    };

    Behaviour behaviour = Behaviour::respond;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // names sent as spelled here
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};

    // 200 with a JSON body and, when given, an entity tag under the given header name.
    static ScriptedAnswer json(std::string body, std::optional<std::string> etag = std::nullopt,
                               std::string etagHeaderName = "ETag");
    static ScriptedAnswer notModified();                          // 304, no body
    static ScriptedAnswer html(int status, std::string body);     // an error page
    static ScriptedAnswer empty(int status);                      // that status, no body
    static ScriptedAnswer hang(std::chrono::milliseconds delay);  // then 200 "{}"
    static ScriptedAnswer drop();
    static ScriptedAnswer trickle(std::string body, std::chrono::milliseconds pause);
};

// An HTTP server on a free loopback port, running on its own threads for the lifetime of
// the object. Each path answers as scripted (404 with no body when nothing is scripted),
// and every request is recorded.
class ScriptedHTTPServer {
  public:
    using Handler = std::function<ScriptedAnswer(const RecordedRequest&)>;

    ScriptedHTTPServer();
    ~ScriptedHTTPServer();  // releases hanging answers and stops
    ScriptedHTTPServer(const ScriptedHTTPServer&) = delete;
    ScriptedHTTPServer& operator=(const ScriptedHTTPServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;

    // Answers every later request for path (the part before "?") with answer, or with
    // what handler makes of the request.
    void answer(const std::string& path, ScriptedAnswer answer);
    void on(const std::string& path, Handler handler);

    // Lets every answer go that hangs for a request received before this call.
    void releaseHangs();

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;

  private:
    void serve(const ScriptedAnswer& answer, unsigned releasesSeen, httplib::Response& response);
    // Waits for delay, for a release after releasesSeen (when given), or for the stop;
    // true unless stopping.
    bool pause(std::chrono::milliseconds delay, std::optional<unsigned> releasesSeen);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    unsigned releases_ = 0;
    std::map<std::string, Handler> handlers_;
    std::vector<RecordedRequest> requests_;
};

// Accepts one connection on a free loopback port, keeps the head of the request exactly
// as it arrived (request line and header fields) and answers 200 with no body. For what
// the server above cannot show: it drops header fields whose value is empty.
class RawRequestCapture {
  public:
    RawRequestCapture();
    ~RawRequestCapture();
    RawRequestCapture(const RawRequestCapture&) = delete;
    RawRequestCapture& operator=(const RawRequestCapture&) = delete;

    std::string baseURL() const;
    // Waits for the request; empty when none came in time.
    std::string head();

  private:
    void serveOne();

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<std::string> head_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vellble::test
