/*
 * Holds what sending a pass report needs: the address, the sessions, the JSON fields and the
 * wording of a failure. The address is a process-wide setting behind a mutex, which follows the
 * reference-data server until setBase replaces it. Both sessions made here refuse redirects. A
 * request turns into parameters on the way out, and the answer is read back for its data_id.
 */
#include "vellble/receiver/pass_report_endpoint.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "vellble/common/date_formatter.hpp"
#include "vellble/decoder/json_reader.hpp"
#include "vellble/platform/device_id.hpp"
#include "vellble/refdata/endpoints.hpp"

namespace vellble::CKEntry {

namespace {

struct BaseSetting {
    std::mutex mutex;
    std::optional<std::string> value;  // none: follows Entry::server()
};

// Built on first use, which the language makes safe across threads and independent of the order in
// which other statics start.
BaseSetting& baseSetting() {
    static BaseSetting setting;
    return setting;
}

// "yyyy-MM-dd HH:mm:ss.SSS" of `time` in `utcOffset`, or in the machine's time
// zone without one.
std::string recordTime(std::chrono::system_clock::time_point time,
                       std::optional<std::chrono::minutes> utcOffset) {
    using namespace std::chrono;
    if (!utcOffset) return taiwanFormatter("yyyy-MM-dd HH:mm:ss.SSS").string(time);
    // The offset is added first and the sum then split as if it were UTC: 23:30 with 480 minutes
    // becomes 07:30 of the next day. Rounding down, not towards zero, keeps the clock part from
    // going negative before 1970.
    const auto local = floor<milliseconds>(time + *utcOffset);
    const auto day = floor<days>(local);
    const year_month_day date(day);
    const hh_mm_ss clock(local - day);
    char text[48];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%03d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

}  // namespace

std::string base() {
    auto& setting = baseSetting();
    std::lock_guard lock(setting.mutex);
    // The server is asked for while the lock is held, so Entry::server() must not call base() or
    // setBase(). The result is a copy and stays valid after the lock is released.
    return setting.value ? *setting.value : Entry::server() + "/api/v1/api/bt_ttp";
}

void setBase(std::string base) {
    auto& setting = baseSetting();
    std::lock_guard lock(setting.mutex);
    setting.value = std::move(base);
}

std::shared_ptr<Session> sharedSession() {
    // Kept for the life of the process, like the reference-data session.
    static const auto* session = new std::shared_ptr<Session>([] {
        auto configuration = Entry::defaultSharedSessionConfiguration();
        configuration.followRedirects = false;
        return std::make_shared<Session>(configuration);
    }());
    return *session;
}

// With redirects off, a 302 stays a 302, which failureCause words as "HTTP 302", and the report is
// not sent on to another address.
SessionConfiguration passReportSessionConfiguration(Executor post, LineSink console) {
    auto configuration = sharedSessionConfiguration(std::move(post), std::move(console));
    configuration.followRedirects = false;
    return configuration;
}

std::optional<std::string> deviceUUID() {
    return vellble::deviceUUID();
}

// Devices without an identifier all report under the same "default".
std::string deviceID(const std::optional<std::string>& uuid) {
    return uuid.value_or("default");
}

// The speed is turned from metres per second into kilometres per hour: 25 becomes 90.
nlohmann::json TravelTime::Request::parameters(std::string_view collectID) const {
    return {
        {"data_source", "KORVEL"},
        {"collect_id", collectID},
        {"node_id", btID},
        {"record_time", recordTime(receiveTime, utcOffset)},
        {"rssi", rssi},
        {"device_lat", location.coordinate.latitude},
        {"device_lng", location.coordinate.longitude},
        {"speed", location.speed / 1000 * 3600},
    };
}

std::string failureCause(const DataResponse& failed) {
    const auto reason = [&]() -> std::string {
        if (!failed.error) return "unknown";
        // Rethrowing is the way to look inside a stored exception. The system_error handler has to
        // come first, since that type is itself a std::exception and the general handler would
        // take it.
        try {
            std::rethrow_exception(failed.error);
        } catch (const std::system_error& error) {
            // The code's text alone: the whole text may hold what differs from
            // one report to the next (how long the connection took).
            return error.code().message();
        } catch (const std::exception& error) {
            return error.what();
        } catch (...) {
        }
        return "unknown";
    };
    // With both an answer and its body in hand, the status decides: 404 gives "HTTP 404", while a
    // failure with a status from 200 to 299 is put down to the missing data_id. Otherwise, whether
    // a request was ever formed separates "not sent" from "no answer".
    if (failed.response && failed.data) {
        const long status = failed.response->statusCode;
        if (status < 200 || status >= 300) return "HTTP " + std::to_string(status);
        return "without data_id";
    }
    if (!failed.request) return "not sent: " + reason();
    return "no answer: " + reason();
}

TravelTime::Response TravelTime::Response::decode(const nlohmann::json& json) {
    return {JSONReader::int64(json, "data_id")};
}

TravelTime::TravelTime(Request requestData, std::string base,
                       std::shared_ptr<Session> sessionManager, HTTPMethod method,
                       bool isJSONRequest, ParameterType parameterType, HTTPHeaders headers)
    : requestData_(std::move(requestData)),
      base_(std::move(base)),
      sessionManager_(std::move(sessionManager)),
      method_(method),
      isJSONRequest_(isJSONRequest),
      parameterType_(std::move(parameterType)),
      headers_(std::move(headers)) {}

}  // namespace vellble::CKEntry
