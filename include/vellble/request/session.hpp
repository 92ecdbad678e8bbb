#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "vellble/export.hpp"
#include "vellble/request/http_types.hpp"
#include "vellble/request/parameter_type.hpp"

namespace vellble {

// Runs a function on the context that receives completions (for the library: a
// thread-safe post onto its run loop).
using Executor = std::function<void(std::function<void()>)>;

// The time-outs of the reference-data session and of the pass-report session.
inline constexpr std::chrono::seconds sharedRequestTimeout{15};
inline constexpr std::chrono::seconds sharedResourceTimeout{30};
// The largest answer the shared sessions take: the biggest resource, the list of
// about 10,000 units, is a few MiB; anything near this is not reference data.
inline constexpr std::size_t sharedMaximumBodySize = std::size_t{32} << 20;

struct VELLBLE_EXPORT SessionConfiguration {
    // Idle time-out: the longest wait for the connection, and then for more data while
    // the answer is being received (a transfer slower than one byte per second over
    // that span fails). Once connected, it counts in whole seconds, rounded up.
    std::chrono::milliseconds timeoutIntervalForRequest{std::chrono::seconds(60)};
    // Total time-out: the longest a request may take from start to finish.
    std::chrono::milliseconds timeoutIntervalForResource{std::chrono::hours(24 * 7)};
    // The largest body an answer may have, in bytes; zero: no limit. A longer
    // answer is refused while it arrives (at once when it announces its length):
    // the request fails with std::errc::file_too_large and nothing of the body is
    // kept.
    std::size_t maximumBodySize = 0;
    // Where completions run. Empty: on the session's own transfer thread, one after
    // another; that thread must then not block (awaiting there throws).
    Executor post;
    // Where the layer's console items go. Empty: standard output.
    LineSink console;
    // A file of PEM certificates that https servers are verified against in place of
    // the system's store (/etc/ssl/certs). Empty: the system's store. Verification of
    // the peer's certificate and of its host name is always on.
    std::string certificateAuthorities;
    // Whether a redirect (3xx with a Location) is followed, up to 10 times; without,
    // the redirect is the answer. A request made over https is never redirected to
    // http.
    bool followRedirects = true;
};

// The configuration of the two shared sessions: 15 s request and 30 s resource time-out,
// answers of at most sharedMaximumBodySize, the certificate authorities of the
// environment's CURL_CA_BUNDLE when it is set.
VELLBLE_EXPORT SessionConfiguration sharedSessionConfiguration(Executor post = {},
                                                               LineSink console = {});

class Session;

// The handle of an issued request.
class VELLBLE_EXPORT DataRequest {
  public:
    // Calls handler once with the outcome, always through the session's executor, also
    // when the request has already finished. Any number of handlers may be added.
    void response(std::function<void(const DataResponse&)> handler) const;

    // The console of the session that issued the request.
    const LineSink& console() const;

    bool isFinished() const;

    struct State;

  private:
    friend class Session;
    explicit DataRequest(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// An HTTP client session over libcurl. Transfers run on one worker thread owned by the
// session; issuing a request never blocks the caller. There is no response cache, TLS
// peers and host names are always verified, only http and https are spoken, and up to
// ten redirects are followed. Thread-safe.
class VELLBLE_EXPORT Session {
  public:
    explicit Session(SessionConfiguration configuration = {});
    // Cancels the transfers still running; their completions are delivered (through
    // the executor, which must outlive the session) with std::errc::operation_canceled.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Builds the request (method, headers, then the parameters through encoding) and
    // starts it. A request that cannot be built (an unusable URL, parameters that do not
    // encode, a header field with a line break) finishes at once without a request.
    DataRequest request(std::string url, HTTPMethod method, const Parameters& parameters,
                        const ParameterEncoding& encoding, const HTTPHeaders& headers);

    const SessionConfiguration& configuration() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vellble
