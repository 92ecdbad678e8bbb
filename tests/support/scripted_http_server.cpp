/*
 * Provides two loopback servers for tests of an HTTP client. ScriptedHTTPServer records each
 * request its routes receive, looks up a handler by path and plays the ScriptedAnswer it returns,
 * which may be late, cut short or sent byte by byte. Handlers run on the HTTP library's threads,
 * so the recorded requests, the handlers, the release count and the stop flag are shared under
 * mutex_, and wake_ ends waits early. RawRequestCapture takes a single connection without any HTTP
 * parsing and keeps the request head as the bytes that came in.
 */
#include "support/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace vellble::test {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts are needed because tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

RecordedRequest record(const httplib::Request& request) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.target = request.target;
    const auto question = request.target.find('?');
    // The first question mark divides the target: "/a?b=1" gives the path "/a" and the query
    // "b=1". Without one, find returns npos and the path is the whole target.
    recorded.path = request.target.substr(0, question);
    if (question != std::string::npos) recorded.query = request.target.substr(question + 1);
    for (const auto& [name, value] : request.headers) {
        // httplib adds these itself; they did not come from the client.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        recorded.headers.emplace_back(name, value);
    }
    recorded.body = request.body;
    return recorded;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        // The first match wins when a field was sent more than once.
        if (sameName(field, name)) return value;
    }
    return std::nullopt;
}

ScriptedAnswer ScriptedAnswer::json(std::string body, std::optional<std::string> etag,
                                    std::string etagHeaderName) {
    ScriptedAnswer answer;
    answer.body = std::move(body);
    if (etag) answer.headers.emplace_back(std::move(etagHeaderName), *etag);
    return answer;
}

ScriptedAnswer ScriptedAnswer::notModified() {
    ScriptedAnswer answer;
    answer.status = 304;
    // An empty type together with an empty body tells serve() to set no content at all.
    answer.contentType.clear();
    return answer;
}

ScriptedAnswer ScriptedAnswer::html(int status, std::string body) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.contentType = "text/html";
    return answer;
}

ScriptedAnswer ScriptedAnswer::empty(int status) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.contentType.clear();
    return answer;
}

ScriptedAnswer ScriptedAnswer::hang(std::chrono::milliseconds delay) {
    ScriptedAnswer answer;
    answer.behaviour = Behaviour::hang;
    // This body is sent when the wait ends, whether by the delay, a release or the stop.
    answer.body = "{}";
    answer.delay = delay;
    return answer;
}

ScriptedAnswer ScriptedAnswer::drop() {
    ScriptedAnswer answer;
    answer.behaviour = Behaviour::drop;
    // The body is never sent; its size is the length that gets announced, so it must not be zero
    // for the answer to break off early.
    answer.body = std::string(64, 'x');
    return answer;
}

ScriptedAnswer ScriptedAnswer::trickle(std::string body, std::chrono::milliseconds pause) {
    ScriptedAnswer answer;
    answer.behaviour = Behaviour::trickle;
    answer.body = std::move(body);
    answer.delay = pause;
    return answer;
}

ScriptedHTTPServer::ScriptedHTTPServer() : server_(std::make_unique<httplib::Server>()) {
    // One request per connection, so that stopping never waits on an idle keep-alive.
    server_->set_keep_alive_max_count(1);
    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded = record(request);
        Handler handler;
        unsigned releasesSeen = 0;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(recorded);
            // The count is read under the same lock that records the request. A test that has seen
            // the request in requestCount() can therefore call releaseHangs() and be sure to reach
            // it.
            releasesSeen = releases_;
            auto found = handlers_.find(recorded.path);
            if (found != handlers_.end()) handler = found->second;
        }
        // The handler was copied and runs without the lock, so it may take its time or call back
        // into this server while other requests go on. A path without a handler gets a 404.
        serve(handler ? handler(recorded) : ScriptedAnswer::empty(404), releasesSeen, response);
    };
    const std::string any = ".*";
    server_->Get(any, handle);
    server_->Post(any, handle);
    server_->Put(any, handle);
    server_->Patch(any, handle);
    server_->Delete(any, handle);
    server_->Options(any, handle);

    // Binding comes before the thread starts, so the port is known and baseURL() is valid once
    // construction is done.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the scripted HTTP server found no loopback port");
    // The constructor then waits until the server runs, because a stop() issued before that could
    // miss it and leave the destructor waiting in join().
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedHTTPServer::~ScriptedHTTPServer() {
    {
        // Waiting answers are woken before the server is stopped; otherwise the join below would
        // last until their delays ran out. Changing the flag under the lock means a thread about
        // to wait cannot miss it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    server_->stop();
    thread_.join();
}

std::string ScriptedHTTPServer::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void ScriptedHTTPServer::answer(const std::string& path, ScriptedAnswer answer) {
    // The lambda owns the answer and returns a copy each time, so one script serves any number of
    // requests.
    on(path, [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void ScriptedHTTPServer::on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    // A later call for the same path replaces the handler; a request already being served keeps
    // its own copy.
    handlers_[path] = std::move(handler);
}

void ScriptedHTTPServer::releaseHangs() {
    {
        std::lock_guard lock(mutex_);
        // A count instead of a flag limits a release to the requests already in. With the count
        // going from 0 to 1, a hang that saw 0 ends, while one arriving later sees 1 and waits for
        // the next release.
        ++releases_;
    }
    wake_.notify_all();
}

std::vector<RecordedRequest> ScriptedHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedHTTPServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool ScriptedHTTPServer::pause(std::chrono::milliseconds delay,
                               std::optional<unsigned> releasesSeen) {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so a release or stop that came between recording
    // the request and this call is not lost. The result is false only for a stop; a timeout and a
    // release both give true.
    wake_.wait_for(lock, delay,
                   [&] { return stopping_ || (releasesSeen && releases_ != *releasesSeen); });
    return !stopping_;
}

void ScriptedHTTPServer::serve(const ScriptedAnswer& answer, unsigned releasesSeen,
                               httplib::Response& response) {
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);

    switch (answer.behaviour) {
        case ScriptedAnswer::Behaviour::hang:
            // The result is ignored on purpose of the fall-through: even on a stop the answer is
            // completed like an ordinary one.
            pause(answer.delay, releasesSeen);
            [[fallthrough]];
        case ScriptedAnswer::Behaviour::respond:
            // An empty body with a content type is still set as content; only when both are empty
            // is the answer left without any.
            if (!answer.body.empty() || !answer.contentType.empty()) {
                response.set_content(answer.body, answer.contentType);
            }
            break;
        case ScriptedAnswer::Behaviour::drop:
            // The size is announced as the length, but the provider fails at its first call, so
            // the connection ends before the promised bytes arrive.
            response.set_content_provider(
                answer.body.size(), answer.contentType,
                [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            break;
        case ScriptedAnswer::Behaviour::trickle:
            // The body is copied into the lambda because the provider runs after serve() has
            // returned, when `answer` is gone. A body of 3 bytes is written at offsets 0, 1 and 2,
            // each after a pause, and offset 3 ends the answer.
            response.set_chunked_content_provider(
                answer.contentType, [this, body = answer.body, pauseFor = answer.delay](
                                        std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body.size()) {
                        sink.done();
                        return true;
                    }
                    // A trickle is not released: only the stop ends it early.
                    if (!pause(pauseFor, std::nullopt)) return false;
                    return sink.write(body.data() + offset, 1);
                });
            break;
    }
}

RawRequestCapture::RawRequestCapture() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // A constructor that throws gets no destructor call, so the listener is closed here.
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("the raw capture found no loopback port");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serveOne(); });
}

RawRequestCapture::~RawRequestCapture() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The thread must be gone before the listener is closed, since it may still be polling that
    // descriptor; it notices the flag at its next 20 ms timeout.
    thread_.join();
    ::close(listener_);
}

std::string RawRequestCapture::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string RawRequestCapture::head() {
    std::unique_lock lock(mutex_);
    // Gives "" when no request has come within 30 seconds. The head stays stored, so later calls
    // return it at once.
    arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return head_.has_value(); });
    return head_.value_or("");
}

void RawRequestCapture::serveOne() {
    const auto stopping = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    pollfd waiting{listener_, POLLIN, 0};
    // The short timeout lets the thread look at the stop flag even when no client ever connects.
    while (::poll(&waiting, 1, 20) == 0) {
        if (stopping()) return;
    }
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string received;
    char buffer[4096];
    // The whole text is searched each time, because the blank line that ends the head may be split
    // across two reads.
    while (received.find("\r\n\r\n") == std::string::npos && !stopping()) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 20) <= 0) continue;
        const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(connection);
    {
        std::lock_guard lock(mutex_);
        const auto end = received.find("\r\n\r\n");
        // Adding 4 keeps the closing blank line and drops any body: in "GET / HTTP/1.1\r\n\r\n"
        // the end is found at 14 and 18 bytes are kept. A connection that broke off early leaves
        // what had arrived.
        head_ = end == std::string::npos ? received : received.substr(0, end + 4);
    }
    arrived_.notify_all();
}

}  // namespace vellble::test
