#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vellble/export.hpp"
#include "vellble/receiver/pass_sighting.hpp"
#include "vellble/request/entryable.hpp"

// The pass-report endpoint: each report tells the server that this device heard
// a roadside unit at a given time, strength, position and speed.
// kept name (docs/glossary.md)
namespace vellble::CKEntry {

// The pass-report base URL, a setting of its own: until setBase() it is the
// reference-data server's scheme and host as configured now (Entry::server(),
// from VELLBLE_SERVER) followed by "/api/v1/api/bt_ttp".
VELLBLE_EXPORT std::string base();
VELLBLE_EXPORT void setBase(std::string base);

// The session used only for pass reports, created on first use: 15 s request
// and 30 s resource time-out, no response cache, redirects not followed (a
// report's body, with the vehicle's position, goes only to the server named),
// completions posted to RunLoop::default_(), console items to Console::default_().
VELLBLE_EXPORT std::shared_ptr<Session> sharedSession();
// The configuration of a pass-report session: the shared sessions'
// (sharedSessionConfiguration()) without following redirects.
VELLBLE_EXPORT SessionConfiguration passReportSessionConfiguration(Executor post = {},
                                                                   LineSink console = {});

// The platform's per-vendor device identifier as UUID text; absent when the
// device has none. Read afresh on every call.
VELLBLE_EXPORT std::optional<std::string> deviceUUID();
// The identifier that goes with every report: `uuid`, or "default" without one.
VELLBLE_EXPORT std::string deviceID(const std::optional<std::string>& uuid = deviceUUID());

// Why a pass report's request failed, in a few words for a count of causes:
// "without data_id" (an answer that is not a JSON object with a whole number
// "data_id"), "HTTP 503" (an error status with such an answer), "no answer:
// REASON" (the transfer failed, REASON the text of the client's error code, the
// same for every report: "Couldn't connect to server") or "not sent: REASON"
// (no request could be made, e.g. of an invalid URL).
VELLBLE_EXPORT std::string failureCause(const DataResponse& failed);

// One pass report ready to send: POST base + "/raw-records" with a JSON body.
class VELLBLE_EXPORT TravelTime : public Entryable<TravelTime> {
  public:
    using Request = Sighting;

    // The server's answer; "data_id" is required.
    struct Response {
        static constexpr std::string_view typeName = "CKEntry.TravelTime.Response";

        std::int64_t data_id = 0;

        static Response decode(const nlohmann::json& json);
        friend bool operator==(const Response&, const Response&) = default;
    };
    using ResponseType = Response;

    TravelTime(Request requestData, std::string base, std::shared_ptr<Session> sessionManager,
               HTTPMethod method = HTTPMethod::post, bool isJSONRequest = true,
               ParameterType parameterType = ParameterType::json, HTTPHeaders headers = {});

    const Request& requestData() const { return requestData_; }
    bool isJSONRequest() const { return isJSONRequest_; }

    std::string base() const { return base_; }
    std::string path() const { return "/raw-records"; }
    std::shared_ptr<Session> sessionManager() const { return sessionManager_; }
    HTTPMethod method() const { return method_; }
    HTTPHeaders headers() const { return headers_; }
    ParameterType parameterType() const { return parameterType_; }
    // The body for requestData(), with deviceID() read now.
    Parameters parameters() const { return requestData_.parameters(deviceID()); }

  private:
    Request requestData_;
    std::string base_;
    std::shared_ptr<Session> sessionManager_;
    HTTPMethod method_;
    bool isJSONRequest_;
    ParameterType parameterType_;
    HTTPHeaders headers_;
};

// A pass report whose body was made earlier (TravelTime's parameters() when the
// report was made), posted as it is: how a kept report is sent again. The same
// request and answer as TravelTime.
class VELLBLE_EXPORT RawRecord : public Entryable<RawRecord> {
  public:
    using ResponseType = TravelTime::Response;

    RawRecord(Parameters body, std::string base, std::shared_ptr<Session> sessionManager)
        : body_(std::move(body)),
          base_(std::move(base)),
          sessionManager_(std::move(sessionManager)) {}

    std::string base() const { return base_; }
    std::string path() const { return "/raw-records"; }
    std::shared_ptr<Session> sessionManager() const { return sessionManager_; }
    HTTPMethod method() const { return HTTPMethod::post; }
    HTTPHeaders headers() const { return {}; }
    ParameterType parameterType() const { return ParameterType::json; }
    Parameters parameters() const { return body_; }

  private:
    Parameters body_;
    std::string base_;
    std::shared_ptr<Session> sessionManager_;
};

}  // namespace vellble::CKEntry
