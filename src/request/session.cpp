/*
 * Runs HTTP requests on one worker thread per Session through libcurl's multi interface.
 * Session::request() encodes, checks and configures a Transfer on the caller's thread, queues it
 * and wakes the worker, which drives it and turns its end into a DataResponse. DataRequest::State
 * keeps that result and hands it to the handlers, whether they were added before or after it came.
 * Handlers run through the configured executor or, without one, as tasks on the worker. The
 * destructor stops the worker, which cancels what is still in flight before it ends.
 */
#include "vellble/request/session.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vellble/request/net_error.hpp"
#include "vellble/request/promise.hpp"

namespace vellble {

namespace {

// libcurl's transfer codes as error codes, with the common ones comparable to std::errc.
class CurlErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int value) const override {
        return curl_easy_strerror(static_cast<CURLcode>(value));
    }
    // Lets callers test a failure without knowing libcurl's codes: CURLE_OPERATION_TIMEDOUT
    // compares equal to std::errc::timed_out. A code not listed maps to itself in this category
    // and so equals no std::errc value.
    std::error_condition default_error_condition(int value) const noexcept override {
        switch (static_cast<CURLcode>(value)) {
            case CURLE_OPERATION_TIMEDOUT:
                return std::errc::timed_out;
            case CURLE_COULDNT_CONNECT:
                return std::errc::connection_refused;
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
                return std::errc::connection_reset;
            default:
                return {value, *this};
        }
    }
};

const std::error_category& curlErrorCategory() {
    static const CurlErrorCategory category;
    return category;
}

void initialiseCurl() {
    static std::once_flag once;
    // If the function throws, call_once leaves the flag unset, so the next Session tries again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl could not be initialised");
        }
    });
}

std::exception_ptr canceled() {
    return std::make_exception_ptr(std::system_error(
        std::make_error_code(std::errc::operation_canceled), "request cancelled"));
}

bool hasLineBreakOrNul(std::string_view text) {
    // The length is given because a view made from the literal alone would stop at the NUL and
    // miss it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A line break would start a further header line on the wire, and a colon would end the name
// early, so such fields are refused before libcurl gets them.
void checkHeaders(const HTTPHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || hasLineBreakOrNul(name) || name.find(':') != std::string::npos) {
            throw std::invalid_argument("invalid header field name \"" + name + "\"");
        }
        if (hasLineBreakOrNul(value)) {
            throw std::invalid_argument("header field " + name + " holds a line break");
        }
    }
}

void checkURL(const std::string& url) {
    CURLU* handle = curl_url();
    if (handle == nullptr) throw std::bad_alloc();
    // Flags of 0 make the parse strict: a URL without a scheme, or with one this libcurl does not
    // support, is refused.
    const CURLUcode result = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(handle);
    if (result != CURLUE_OK) {
        throw std::invalid_argument("invalid URL \"" + url + "\": " + curl_url_strerror(result));
    }
}

}  // namespace

// ---- DataRequest ------------------------------------------------------------------------

struct DataRequest::State {
    Executor post;
    LineSink console;

    std::mutex mutex;
    // Null until the request has finished, then set once and never changed, so handlers can read
    // it without the lock.
    std::shared_ptr<const DataResponse> result;
    std::vector<std::function<void(const DataResponse&)>> handlers;

    // The task holds its own copies of the handler, the result and the console, so it can run
    // after this State is gone. It catches exceptions because one that escaped on the worker
    // thread would end the program.
    void deliver(std::function<void(const DataResponse&)> handler,
                 std::shared_ptr<const DataResponse> res) const {
        post([handler = std::move(handler), res = std::move(res), console = console] {
            detail::DeliveryScope scope;
            try {
                handler(*res);
            } catch (const std::exception& error) {
                console(std::string("HTTP completion handler failed: ") + error.what());
            } catch (...) {
                console("HTTP completion handler failed");
            }
        });
    }

    // Only the first result counts; a later call has no effect. The result is set and the waiting
    // handlers are taken in one locked step, so a concurrent response() either gets its handler
    // into this batch or finds the result: none is lost or called twice. Delivery happens after
    // the lock is released, since a handler may call response() itself.
    void finish(DataResponse res) {
        std::vector<std::function<void(const DataResponse&)>> waiting;
        std::shared_ptr<const DataResponse> shared =
            std::make_shared<const DataResponse>(std::move(res));
        {
            std::lock_guard lock(mutex);
            if (result) return;
            result = shared;
            waiting.swap(handlers);
        }
        for (auto& handler : waiting) deliver(std::move(handler), shared);
    }
};

// Before the end the handler waits in the list; afterwards it is posted at once with the stored
// result.
void DataRequest::response(std::function<void(const DataResponse&)> handler) const {
    std::shared_ptr<const DataResponse> done;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->result) {
            state_->handlers.push_back(std::move(handler));
            return;
        }
        done = state_->result;
    }
    state_->deliver(std::move(handler), std::move(done));
}

const LineSink& DataRequest::console() const {
    return state_->console;
}

bool DataRequest::isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->result != nullptr;
}

// ---- Session ----------------------------------------------------------------------------

namespace {

// One request in flight: its easy handle and everything libcurl reads or writes.
struct Transfer {
    std::shared_ptr<DataRequest::State> state;
    URLRequest request;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HTTPBody body;
    std::size_t maximumBodySize = 0;  // zero: no limit
    bool tooLarge = false;            // the body went over maximumBodySize
    bool bodyStarted = false;         // receiveBody() was called
    char error[CURL_ERROR_SIZE] = {};

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // The easy handle goes first because it still refers to the header list. It must have left the
    // multi handle by then.
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
    }
};

// libcurl's write callback, called for each piece of the body. The subtraction cannot wrap, as the
// body never grows past the limit: with a limit of 10 and 8 bytes held, 2 more are taken, but 3
// exceed the room left and are refused.
std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->bodyStarted = true;
    const std::size_t length = size * count;
    if (transfer->maximumBodySize != 0 &&
        length > transfer->maximumBodySize - transfer->body.size()) {
        transfer->tooLarge = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    HTTPBody& body = transfer->body;
    if (transfer->maximumBodySize != 0 && body.size() + length > body.capacity() &&
        body.size() + length > (std::size_t{1} << 20)) {
        // Past the first MiB, room up to the limit at once: its pages are only
        // touched as the body arrives, and no copy of a large body is made on
        // the way (doubling would briefly hold one and a half times the limit).
        body.reserve(transfer->maximumBodySize);
    }
    body.insert(body.end(), data, data + length);
    return length;
}

// 1500 ms gives 2 s, and 2000 ms stays 2 s. The result is at least 1, because 0 would turn
// libcurl's low-speed check off.
long wholeSecondsRoundedUp(std::chrono::milliseconds duration) {
    const auto seconds = (duration.count() + 999) / 1000;
    return seconds < 1 ? 1L : static_cast<long>(seconds);
}

// Expects transfer.request to be filled and the Transfer to stay at its address, because libcurl
// keeps pointers to the body, the error buffer and the Transfer itself. The easy handle is stored
// in the Transfer at once, so its destructor frees it if a later step throws.
void configure(Transfer& transfer, const SessionConfiguration& configuration) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) throw std::bad_alloc();
    transfer.easy = easy;
    const URLRequest& request = transfer.request;

    for (const auto& [name, value] : request.headers) {
        // "Name;" sends a field with an empty value ("Name:" would remove it).
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* extended = curl_slist_append(transfer.headerList, line.c_str());
        if (extended == nullptr) throw std::bad_alloc();
        transfer.headerList = extended;
    }
    // No "Expect: 100-continue" round trip before a body.
    transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");
    if (transfer.headerList == nullptr) throw std::bad_alloc();

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // What went out over https stays on https when it is redirected.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     request.url.rfind("https:", 0) == 0 ? "https" : "http,https");
    // libcurl's defaults, set here so that no build of it can weaken them.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!configuration.certificateAuthorities.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, configuration.certificateAuthorities.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, configuration.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(configuration.timeoutIntervalForRequest.count()));
    // With the next option this acts as a stall timeout: a transfer that stays under 1 byte per
    // second for the request timeout is ended, while a slow one that keeps moving may run until
    // the resource timeout.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     wholeSecondsRoundedUp(configuration.timeoutIntervalForRequest));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(configuration.timeoutIntervalForResource.count()));
    transfer.maximumBodySize = configuration.maximumBodySize;
    if (configuration.maximumBodySize != 0) {
        // Refuses an announced length at once; receiveBody() counts the rest.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(configuration.maximumBodySize));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receiveBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);

    const bool hasBody = !request.body.empty();
    // A POST sets these even without a body, as POSTFIELDS is also what selects the POST method.
    // The explicit size lets a body contain zero bytes.
    if (hasBody || request.method == HTTPMethod::post) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
    }
    switch (request.method) {
        case HTTPMethod::get:
            // POSTFIELDS has turned the handle into a POST; this puts GET back on the request line
            // and keeps the body.
            if (hasBody) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
            break;
        case HTTPMethod::head:
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            break;
        case HTTPMethod::post:
            break;
        case HTTPMethod::put:
        case HTTPMethod::patch:
        case HTTPMethod::delete_:
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                             std::string(methodName(request.method)).c_str());
            break;
    }
}

// A transfer error whose text is libcurl's detailed message alone when that
// already names the error (std::system_error would add the same words again).
class TransferError : public std::system_error {
  public:
    // An empty detail gives the code's message, a detail containing the message stands alone, and
    // otherwise both are joined: "a" with the message "b" reads "a: b". The base is initialised
    // first, so it has its copy before detail is moved from.
    TransferError(std::error_code code, std::string detail)
        : std::system_error(code, detail),
          text_(detail.empty() ? code.message()
                : detail.find(code.message()) != std::string::npos
                    ? std::move(detail)
                    : detail + ": " + code.message()) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// The error text below names this limit, so the build stops if libcurl applies another one.
static_assert(kMaximumHeaderLine == CURL_MAX_HTTP_HEADER);

bool requestWasSent(Transfer& transfer) {
    long sent = 0;
    return curl_easy_getinfo(transfer.easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0;
}

// Reads the easy handle, so the Transfer must still exist. The causes that need their own text are
// tested before the general error. An HTTP status such as 404 is no error here: the response is
// filled in and error stays empty.
DataResponse outcome(Transfer& transfer, CURLcode code) {
    DataResponse res;
    res.request = transfer.request;
    // The first code comes from the announced length, the second from the count in receiveBody();
    // the flag tells that refusal from other write errors.
    if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && transfer.tooLarge)) {
        transfer.body = HTTPBody();
        res.error = std::make_exception_ptr(std::system_error(
            std::make_error_code(std::errc::file_too_large),
            "the answer is larger than " + std::to_string(transfer.maximumBodySize) + " bytes"));
        return res;
    }
    if (code == CURLE_OUT_OF_MEMORY && !transfer.bodyStarted && requestWasSent(transfer)) {
        // libcurl refuses a header line longer than it takes with its out-of-memory
        // code and no text; with the request sent and no body yet that is what
        // happened, not a lack of memory.
        res.error = std::make_exception_ptr(
            TransferError(NetError::headerTooLarge,
                          "header too large: a line of the answer's header is longer "
                          "than " +
                              std::to_string(kMaximumHeaderLine) + " bytes"));
        return res;
    }
    if (code != CURLE_OK) {
        const std::error_code error(code, curlErrorCategory());
        res.error = std::make_exception_ptr(TransferError(error, transfer.error));
        return res;
    }
    HTTPURLResponse response;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    response.statusCode = status;
    char* effective = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective != nullptr ? effective : transfer.request.url;
    // The fields of the final answer only (-1: the last request of a redirect chain).
    curl_header* previous = nullptr;
    while (curl_header* field = curl_easy_nextheader(transfer.easy, CURLH_HEADER, -1, previous)) {
        response.headerFields.emplace_back(field->name, field->value);
        previous = field;
    }
    res.response = std::move(response);
    res.data = std::move(transfer.body);
    return res;
}

}  // namespace

// The worker thread's shared state. Posting (of new transfers and of completions when no
// executor was given) happens under the mutex and wakes the worker; once the worker has
// closed, completions posted to it run at once on the posting thread.
struct Session::Impl {
    SessionConfiguration configuration;
    // While the worker runs, other threads only call curl_multi_wakeup() on it, which libcurl
    // allows from any thread.
    CURLM* multi = nullptr;

    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    bool closed = false;
    std::thread worker;

    // While closed is false the worker has not ended, so multi still exists and the task will be
    // taken.
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            if (!closed) {
                tasks.push_back(std::move(task));
                curl_multi_wakeup(multi);
                return;
            }
        }
        task();
    }

    void run() {
        std::map<CURL*, std::unique_ptr<Transfer>> active;
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            std::deque<std::function<void()>> due;
            bool stop = false;
            {
                // Takes both queues whole and releases the lock before any work, as tasks and
                // finish() can come back to post(), which locks the same mutex.
                std::lock_guard lock(mutex);
                fresh.swap(incoming);
                due.swap(tasks);
                stop = stopping;
            }
            for (auto& transfer : fresh) {
                CURL* easy = transfer->easy;
                if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
                    transfer->state->finish(outcome(*transfer, CURLE_FAILED_INIT));
                    continue;
                }
                active.emplace(easy, std::move(transfer));
            }
            for (auto& task : due) task();
            // Tested after the new transfers were added to active, so they are cancelled below as
            // well.
            if (stop) break;

            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto found = active.find(message->easy_handle);
                if (found == active.end()) continue;
                std::unique_ptr<Transfer> transfer = std::move(found->second);
                active.erase(found);
                const CURLcode code = message->data.result;  // read before the handle goes
                // Has to come before the Transfer's destructor cleans up the easy handle;
                // outcome() still reads the handle in between.
                curl_multi_remove_handle(multi, transfer->easy);
                transfer->state->finish(outcome(*transfer, code));
            }
            // Sleeps until a socket is ready, a wakeup comes or a second has passed. A wakeup sent
            // before this call makes it return at once, so work queued since the swap above is not
            // left waiting.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }

        for (auto& [easy, transfer] : active) {
            curl_multi_remove_handle(multi, easy);
            DataResponse res;
            res.request = transfer->request;
            res.error = canceled();
            transfer->state->finish(std::move(res));
        }
        std::deque<std::function<void()>> due;
        {
            // Closing and taking the last tasks under one lock leaves no gap: a task posted
            // earlier, such as a cancellation's handler, is in due, and a later one runs on its
            // poster's thread.
            std::lock_guard lock(mutex);
            closed = true;
            due.swap(tasks);
        }
        for (auto& task : due) task();
    }
};

SessionConfiguration sharedSessionConfiguration(Executor post, LineSink console) {
    SessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = sharedRequestTimeout;
    configuration.timeoutIntervalForResource = sharedResourceTimeout;
    configuration.maximumBodySize = sharedMaximumBodySize;
    configuration.post = std::move(post);
    configuration.console = std::move(console);
    // The curl tool honours this variable but libcurl does not, so it is read here; an empty value
    // counts as unset.
    if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && *bundle)
        configuration.certificateAuthorities = bundle;
    return configuration;
}

Session::Session(SessionConfiguration configuration) : impl_(std::make_shared<Impl>()) {
    initialiseCurl();
    if (!configuration.console) configuration.console = standardOutputSink();
    impl_->configuration = std::move(configuration);
    impl_->multi = curl_multi_init();
    if (impl_->multi == nullptr)
        throw std::runtime_error("libcurl could not create a transfer set");
    // Started last, so the worker finds multi ready. The raw pointer stays valid because the
    // destructor joins the thread while impl_ is still held.
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

Session::~Session() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        curl_multi_wakeup(impl_->multi);
    }
    // Only after the join may multi be cleaned up: by then the worker has removed its transfers
    // and set closed, so post() no longer touches it.
    impl_->worker.join();
    curl_multi_cleanup(impl_->multi);
}

const SessionConfiguration& Session::configuration() const {
    return impl_->configuration;
}

// A failing encoder or a bad header or URL does not throw from here: it becomes the result of the
// returned handle, with no request in it, and reaches the handlers as a network error would.
DataRequest Session::request(std::string url, HTTPMethod method, const Parameters& parameters,
                             const ParameterEncoding& encoding, const HTTPHeaders& headers) {
    auto state = std::make_shared<DataRequest::State>();
    state->console = impl_->configuration.console;
    if (impl_->configuration.post) {
        state->post = impl_->configuration.post;
    } else {
        // A request may outlive its session: then its completions run on the posting thread.
        state->post = [weak = std::weak_ptr<Impl>(impl_)](std::function<void()> task) {
            if (auto impl = weak.lock()) {
                impl->post(std::move(task));
            } else {
                task();
            }
        };
    }
    DataRequest handle(state);

    auto transfer = std::make_unique<Transfer>();
    transfer->state = state;
    try {
        URLRequest request{method, std::move(url), headers, {}};
        if (encoding) encoding(request, parameters);
        // Checked after the encoding, because the encoder may have changed the headers and the
        // URL.
        checkHeaders(request.headers);
        checkURL(request.url);
        transfer->request = std::move(request);
        configure(*transfer, impl_->configuration);
    } catch (...) {
        DataResponse res;
        res.error = std::current_exception();
        state->finish(std::move(res));
        return handle;
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->incoming.push_back(std::move(transfer));
        curl_multi_wakeup(impl_->multi);
    }
    return handle;
}

}  // namespace vellble
