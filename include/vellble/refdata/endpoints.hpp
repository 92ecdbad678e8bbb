#pragma once

#include <memory>
#include <string>

#include "vellble/export.hpp"
#include "vellble/request/entryable.hpp"

// The reference-data server: where it is, the session every reference-data
// request travels on, and the fields shared by the six endpoint descriptors
// (Entry::Location, Entry::TC, ...; see entry.hpp).
namespace vellble::Entry {

// The host used until a server is configured: under the reserved .invalid
// domain, so that nothing is contacted by accident.
inline constexpr std::string_view defaultServer = "https://refdata.vellble.invalid";

// The scheme and host of the reference-data server, without a trailing slash:
// the environment variable VELLBLE_SERVER (e.g. "https://refdata.example.net")
// when it is set and not empty, defaultServer otherwise. Read on every call.
VELLBLE_EXPORT std::string server();

// The production base URL: server() followed by "/api/v1".
VELLBLE_EXPORT std::string release();

// The base URL of every reference-data request. Set to release() on first use;
// setBase() replaces it (a host program pointing the library elsewhere).
// Thread-safe.
VELLBLE_EXPORT std::string base();
VELLBLE_EXPORT void setBase(std::string base);

// The configuration of the library's shared sessions: 15 s request and 30 s
// resource time-out, completions posted to RunLoop::default_(), console items to
// Console::default_().
VELLBLE_EXPORT SessionConfiguration defaultSharedSessionConfiguration();

// The session shared by the six endpoints, created on first use: 15 s request
// and 30 s resource time-out, no response cache, completions posted to
// RunLoop::default_(), console items to Console::default_().
VELLBLE_EXPORT std::shared_ptr<Session> sharedSession();

// The stored fields of an endpoint descriptor and the members of Entryable they
// give. R provides `origin` (its path) and `ResponseType`. Every request carries
// "If-None-Match" with the validator of the previous download of the resource,
// also when there is none yet (the empty text).
template <class R>
class Endpoint : public Entryable<R> {
  public:
    Endpoint(std::string base, std::shared_ptr<Session> sessionManager, HTTPMethod method,
             Parameters parameters, std::string checksum)
        : base_(std::move(base)),
          sessionManager_(std::move(sessionManager)),
          method_(method),
          parameters_(std::move(parameters)),
          checksum_(std::move(checksum)) {}

    std::string base() const { return base_; }
    std::string path() const { return std::string(R::origin); }
    std::shared_ptr<Session> sessionManager() const { return sessionManager_; }
    HTTPMethod method() const { return method_; }
    Parameters parameters() const { return parameters_; }
    const std::string& checksum() const { return checksum_; }
    HTTPHeaders headers() const { return {{"If-None-Match", checksum_}}; }

  private:
    std::string base_;
    std::shared_ptr<Session> sessionManager_;
    HTTPMethod method_;
    Parameters parameters_;
    std::string checksum_;
};

}  // namespace vellble::Entry
