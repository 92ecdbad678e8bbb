/*
 * Checks the report of a passed unit from its JSON body to its delivery over HTTP. The first tests
 * call the body, failure cause, device and address functions directly, with fixed times and zones.
 * The fixture tests then send reports to a scripted local server and wait on the run loop before
 * looking at requests, console lines or outcomes. Time zone, environment variables and the report
 * base are process-wide, so the tests that depend on them set them first.
 */
#include "vellble/receiver/pass_report_endpoint.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "request/request_fixture.hpp"
#include "support/scoped_environment.hpp"
#include "support/time_zone.hpp"
#include "vellble/receiver/http_pass_report_sender.hpp"
#include "vellble/refdata/endpoints.hpp"

namespace vellble {
namespace {

using namespace std::chrono;
using CKEntry::TravelTime;
using test::ScopedEnvironment;
using test::ScriptedAnswer;

// 14:03:07.25 local time on 1 May 2019 in Taipei (UTC+8).
const auto taipeiAfternoon =
    sys_days{year{2019} / 5 / 1} + hours{6} + minutes{3} + seconds{7} + milliseconds{250};

// Gives a report for unit 42 at a fixed time and place. Its utcOffset stays unset, so the record
// time follows the machine's zone and a test that checks it must set that zone.
TravelTime::Request sighting(std::int64_t rssi, double speed) {
    Location location;
    location.coordinate = {24.5, 121.25};
    location.speed = speed;
    return {42, taipeiAfternoon, rssi, location};
}

TEST(PassReportBody, CarriesTheEightKeys) {
    test::ScopedTimeZone zone("Asia/Taipei");
    const nlohmann::json body = sighting(-71, 0).parameters("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    // Comparing whole objects makes an extra key fail as well as a missing one.
    EXPECT_EQ(body, nlohmann::json::parse(R"({
        "data_source": "KORVEL",
        "collect_id": "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
        "node_id": 42,
        "record_time": "2019-05-01 14:03:07.250",
        "rssi": -71,
        "device_lat": 24.5,
        "device_lng": 121.25,
        "speed": 0.0})"));
    // JSON numbers compare by value, so 42 and 42.0 would pass the comparison above; the integer
    // type needs its own check.
    EXPECT_TRUE(body["node_id"].is_number_integer());
    EXPECT_TRUE(body["rssi"].is_number_integer());
}

TEST(PassReportBody, GivesTheSpeedInKilometresPerHour) {
    const struct {
        double metresPerSecond;
        // The factor is 3.6, so 20 becomes 72. A negative speed is converted like the others and
        // keeps its sign: -1 becomes -3.6.
        double kilometresPerHour;
    } cases[] = {{0, 0}, {20, 72}, {-1, -3.6}, {33.5, 120.6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metresPerSecond);
        EXPECT_DOUBLE_EQ(sighting(-60, c.metresPerSecond).parameters("x")["speed"].get<double>(),
                         c.kilometresPerHour);
    }
}

TEST(PassReportBody, WritesTheRecordTimeWithAHourOfTheDayAndMilliseconds) {
    test::ScopedTimeZone zone("UTC");
    TravelTime::Request late{
        7, sys_days{year{2020} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{5},
        -90, Location{}};
    const nlohmann::json body = late.parameters("default");
    // Hour 23 shows the 24-hour clock, and 5 milliseconds must be padded to "005"; unpadded, ".5"
    // would read as half a second.
    EXPECT_EQ(body["record_time"], "2020-12-31 23:59:59.005");
    // Before any location update: the empty location.
    EXPECT_EQ(body["device_lat"], 0.0);
    EXPECT_EQ(body["device_lng"], 0.0);
}

// With a UTC offset the time of day is that offset's on every machine; without
// one it is the machine's.
TEST(PassReportBody, WritesTheRecordTimeInTheSightingsUtcOffsetElseTheMachinesZone) {
    // The instant is 06:03:07.250 UTC in each case. An offset of -390 minutes takes it back to
    // 23:33 on 30 April, and 18 hours take it on to 00:03 on 2 May, so the date has to move with
    // the time. An offset of 0 is a real offset and differs from none: on a Taipei machine they
    // give 06:03 and 14:03.
    const struct {
        const char* machine;
        std::optional<minutes> utcOffset;
        const char* recordTime;
    } cases[] = {
        {"UTC", minutes{8 * 60}, "2019-05-01 14:03:07.250"},
        {"Asia/Taipei", minutes{8 * 60}, "2019-05-01 14:03:07.250"},
        {"UTC", minutes{0}, "2019-05-01 06:03:07.250"},
        {"Asia/Taipei", minutes{0}, "2019-05-01 06:03:07.250"},
        {"Asia/Taipei", minutes{-(6 * 60 + 30)}, "2019-04-30 23:33:07.250"},  // the day before
        {"UTC", minutes{14 * 60}, "2019-05-01 20:03:07.250"},
        {"UTC", minutes{18 * 60}, "2019-05-02 00:03:07.250"},  // the day after
        {"UTC", std::nullopt, "2019-05-01 06:03:07.250"},
        {"Asia/Taipei", std::nullopt, "2019-05-01 14:03:07.250"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " +
                     (c.utcOffset ? std::to_string(c.utcOffset->count()) : "none"));
        test::ScopedTimeZone zone(c.machine);
        auto report = sighting(-71, 0);
        report.utcOffset = c.utcOffset;
        EXPECT_EQ(report.parameters("x")["record_time"], c.recordTime);
    }
}

// The cause of a failed report, as the upload counts it.
TEST(PassReport, NamesTheCauseOfAFailure) {
    // Makes a response where the server did answer: request, status and body are set and no error
    // is. The cases below differ in which of these are present, because that decides the wording
    // of the cause.
    const auto answer = [](long status, std::string body) {
        DataResponse res;
        res.request = URLRequest{HTTPMethod::post, "http://127.0.0.1/raw-records", {}, ""};
        res.response = HTTPURLResponse{"http://127.0.0.1/raw-records", status, {}};
        res.data = HTTPBody(body.begin(), body.end());
        return res;
    };
    DataResponse refused;
    refused.request = URLRequest{};
    // The text given here becomes part of what(), but the expected cause holds just the error
    // code's message. Wording that changes from one attempt to the next would otherwise split one
    // cause into many.
    refused.error = std::make_exception_ptr(std::system_error(
        std::make_error_code(std::errc::connection_refused), "after 3 ms: will differ"));
    // With no request set, the failure happened before sending, so the cause starts with "not
    // sent" and uses the exception's own text.
    DataResponse unbuilt;
    unbuilt.error = std::make_exception_ptr(std::invalid_argument("invalid URL \"foo\""));
    // A request with neither response nor error still needs a cause, which is "unknown".
    DataResponse silent;
    silent.request = URLRequest{};
    const struct {
        const char* name;
        DataResponse failed;
        std::string cause;
    } cases[] = {
        {"no data_id", answer(200, R"({"id":1})"), "without data_id"},
        {"not JSON", answer(201, "ok"), "without data_id"},
        {"server error", answer(500, "<html></html>"), "HTTP 500"},
        {"not found", answer(404, ""), "HTTP 404"},
        {"refused", refused,
         "no answer: " + std::make_error_code(std::errc::connection_refused).message()},
        {"no request", unbuilt, "not sent: invalid URL \"foo\""},
        {"no error given", silent, "no answer: unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CKEntry::failureCause(c.failed), c.cause);
    }
}

TEST(PassReport, IdentifiesTheDevice) {
    EXPECT_EQ(CKEntry::deviceID(std::nullopt), "default");
    EXPECT_EQ(CKEntry::deviceID("3F2504E0-4F89-41D3-9A0C-0305E82C3301"),
              "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    // The result depends on the machine, so both forms are accepted: the fallback, or an
    // identifier in upper-case hexadecimal.
    const std::string id = CKEntry::deviceID();
    EXPECT_TRUE(id == "default" ||
                std::regex_match(id, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
        << id;
}

TEST(PassReport, GoesToTheConfiguredServerOnItsOwnSession) {
    {
        ScopedEnvironment server("VELLBLE_SERVER", "https://refdata.example.net");
        // Holds only as long as nothing in the process has called setBase() before, since a base
        // once set takes precedence over the environment.
        EXPECT_EQ(CKEntry::base(), "https://refdata.example.net/api/v1/api/bt_ttp");
        // A setting of its own once set; the server setting no longer moves it.
        CKEntry::setBase("http://127.0.0.1:8080/api/v1/api/bt_ttp");
        ScopedEnvironment other("VELLBLE_SERVER", "https://elsewhere.example.net");
        EXPECT_EQ(CKEntry::base(), "http://127.0.0.1:8080/api/v1/api/bt_ttp");
    }
    // The base passed in is used as it is, with "/raw-records" added; the one set through
    // setBase() above plays no part.
    const TravelTime report(sighting(-71, 0), "https://host/api/v1/api/bt_ttp",
                            CKEntry::sharedSession());
    EXPECT_EQ(report.url(), "https://host/api/v1/api/bt_ttp/raw-records");
    EXPECT_EQ(report.method(), HTTPMethod::post);
    EXPECT_TRUE(report.isJSONRequest());
    EXPECT_EQ(report.parameterType().kind(), ParameterType::Kind::json);
    EXPECT_TRUE(report.headers().empty());

    const auto& configuration = CKEntry::sharedSession()->configuration();
    EXPECT_EQ(configuration.timeoutIntervalForRequest, seconds(15));
    EXPECT_EQ(configuration.timeoutIntervalForResource, seconds(30));
    // A report's body holds the vehicle's position: it goes to the server named only.
    EXPECT_FALSE(configuration.followRedirects);
    EXPECT_FALSE(CKEntry::passReportSessionConfiguration().followRedirects);
    EXPECT_TRUE(Entry::sharedSession()->configuration().followRedirects);
    // Redirects are a setting of the session, so reports and reference data cannot share one while
    // their policies differ.
    EXPECT_NE(CKEntry::sharedSession(), Entry::sharedSession());
}

TEST(PassReport, TheAnswerNeedsItsDataId) {
    // The id may come as a number or as a string of digits; both decode to an integer. A missing
    // key and a null document throw, which is how an answer without an id becomes a failure.
    EXPECT_EQ(TravelTime::Response::decode(nlohmann::json::parse(R"({"data_id": 981})")).data_id,
              981);
    EXPECT_EQ(TravelTime::Response::decode(nlohmann::json::parse(R"({"data_id": "17"})")).data_id,
              17);
    EXPECT_THROW(TravelTime::Response::decode(nlohmann::json::parse(R"({"id": 981})")),
                 std::exception);
    EXPECT_THROW(TravelTime::Response::decode(nullptr), std::exception);
}

class PassReportSender : public test::RequestTest {
  protected:
    // The session and server belong to the base class, so they exist before this member is built
    // from them. The address must agree with the path below, under which the scripted answers are
    // registered.
    VellBLE::HTTPPassReportSender sender{session, server.baseURL() + "/api/v1/api/bt_ttp"};
    static constexpr const char* path = "/api/v1/api/bt_ttp/raw-records";
};

TEST_F(PassReportSender, PostsTheReportAsJSON) {
    test::ScopedTimeZone zone("Asia/Taipei");
    server.answer(path, ScriptedAnswer::json(R"({"data_id": 5})"));

    sender.send(sighting(-71, 20));
    // send() does not wait for the answer. The server's requests and the console can be checked
    // once the completion has run on the loop.
    ASSERT_TRUE(loop.waitForExecuted(1));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, path);
    // A prefix test, so that a parameter such as a charset may follow the media type.
    EXPECT_EQ(requests[0].header("Content-Type").value_or("").rfind("application/json", 0), 0u);
    const auto body = nlohmann::json::parse(requests[0].body);
    // The expected body calls deviceID() again, so this relies on the id staying the same between
    // calls.
    EXPECT_EQ(body, sighting(-71, 20).parameters(CKEntry::deviceID()));
    EXPECT_EQ(body["speed"], 72.0);
    // An accepted report prints nothing, which lets the failure test below take new lines as signs
    // of a failure.
    EXPECT_TRUE(console.lines().empty());
}

// An error status with a body that decodes: it counts as a failure whatever the
// body holds.
ScriptedAnswer refusedWithAnID() {
    auto answer = ScriptedAnswer::json(R"({"data_id": 6})");
    answer.status = 503;
    return answer;
}

TEST_F(PassReportSender, AFailedReportIsDroppedWithoutRetry) {
    const struct {
        ScriptedAnswer answer;
        std::string firstLine;
    } cases[] = {
        {ScriptedAnswer::html(500, "<html>Internal Server Error</html>"), "API Data Parse Error."},
        {ScriptedAnswer::json(R"({"id": 1})"), "API Data Parse Error."},  // no data_id
        {ScriptedAnswer::drop(), "): No Response."},
        {refusedWithAnID(), "API Error Status: HTTP 503 from http://"},
    };
    // waitForExecuted() takes the total since the loop began and not the number of new
    // completions, so this count runs on across the cases.
    std::size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstLine);
        server.answer(path, c.answer);
        const auto before = server.requestCount();
        // Marks where this case's output starts: lines[printed] is the first line it adds, and the
        // size check below keeps that index in range.
        const auto printed = console.lines().size();

        sender.send(sighting(-80, 0));
        ASSERT_TRUE(loop.waitForExecuted(++delivered));

        // Exactly one more request rules out an immediate retry. One that came later would show in
        // the final total, which must be 4 failed reports plus 1 good one.
        EXPECT_EQ(server.requestCount(), before + 1);
        const auto lines = console.lines();
        ASSERT_GT(lines.size(), printed);
        EXPECT_NE(lines[printed].find(c.firstLine), std::string::npos) << lines[printed];
    }
    // Nothing was sent again later: a report that works is the only new request.
    server.answer(path, ScriptedAnswer::json(R"({"data_id": 6})"));
    sender.send(sighting(-60, 0));
    ASSERT_TRUE(loop.waitForExecuted(++delivered));
    EXPECT_EQ(server.requestCount(), std::size(cases) + 1);
}

TEST_F(PassReportSender, TellsEachAnswerAcceptedOrFailed) {
    std::vector<bool> outcomes;
    // The callback holds a reference to outcomes, which is declared first so that it outlives the
    // sender.
    VellBLE::HTTPPassReportSender told{session, server.baseURL() + "/api/v1/api/bt_ttp",
                                       [&](const VellBLE::PassReportPoster::Outcome& outcome) {
                                           outcomes.push_back(outcome.accepted());
                                       }};
    auto created = ScriptedAnswer::json(R"({"data_id": 7})");
    // 201 must count as accepted just like 200.
    created.status = 201;
    const struct {
        ScriptedAnswer answer;
        bool accepted;
    } cases[] = {
        {ScriptedAnswer::json(R"({"data_id": 5})"), true},
        {created, true},
        {refusedWithAnID(), false},
        {ScriptedAnswer::html(500, "<html>Internal Server Error</html>"), false},
        {ScriptedAnswer::json(R"({"id": 1})"), false},  // no data_id
        {ScriptedAnswer::drop(), false},
    };
    std::size_t delivered = 0;
    for (const auto& c : cases) {
        server.answer(path, c.answer);
        told.send(sighting(-80, 0));
        ASSERT_TRUE(loop.waitForExecuted(++delivered));
        // One outcome per report, already recorded when the wait ends. This has to stop the test
        // on failure, because back() on an empty vector is undefined.
        ASSERT_EQ(outcomes.size(), delivered);
        EXPECT_EQ(outcomes.back(), c.accepted) << delivered;
    }
}

}  // namespace
}  // namespace vellble
