/*
 * Checks how a session carries HTTP requests from issue to answer: size and header limits, the
 * thread completions run on, cancellation, header fields and redirects. The usual path is to
 * script an answer on the fixture's server, issue a request through entry(), and then await the
 * promise or wait for a completion handler. What the server recorded is the second witness, since
 * it shows whether and how often a request really went out. A test that needs other settings puts
 * a Session of its own into the entry's session_ before issuing anything.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "request/request_fixture.hpp"
#include "vellble/request/net_error.hpp"

namespace vellble::test {
namespace {

TEST(SharedSession, UsesAFifteenSecondRequestAndAThirtySecondResourceTimeOut) {
    const SessionConfiguration configuration = sharedSessionConfiguration();
    EXPECT_EQ(configuration.timeoutIntervalForRequest, std::chrono::seconds(15));
    EXPECT_EQ(configuration.timeoutIntervalForResource, std::chrono::seconds(30));
    // 32u << 20 is 33554432 bytes, that is 32 MiB.
    EXPECT_EQ(configuration.maximumBodySize, 32u << 20);
}

// An answer over the limit fails while it arrives, whether it announces its
// length or not (the chunked one arrives a byte at a time); one at the limit is
// taken whole.
TEST_F(RequestTest, AnAnswerLargerThanTheLimitIsRefused) {
    auto configuration = shortTimeouts({}, console.sink());
    configuration.maximumBodySize = 1000;
    auto limited = entry("/record");
    // Only this entry gets the session with the small limit; the fixture's own session keeps its
    // settings.
    limited.session_ = std::make_shared<Session>(configuration);
    const struct {
        const char* what;
        ScriptedAnswer answer;
        bool refused;
    } cases[] = {
        {"announced", ScriptedAnswer::json(std::string(1001, ' ')), true},
        {"chunked", ScriptedAnswer::trickle(std::string(1500, ' '), std::chrono::milliseconds(0)),
         true},
        {"at the limit", ScriptedAnswer::json(std::string(1000, ' ')), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.answer("/api/v1/record", c.answer);
        try {
            const auto res = limited.promiseData().await();
            // Reaching this line in a refused case is the failure; an accepted answer must also be
            // complete, hence the size check after it.
            EXPECT_FALSE(c.refused) << "fulfilled";
            EXPECT_EQ(res.data.size(), 1000u);
        } catch (const std::system_error& error) {
            EXPECT_TRUE(c.refused) << error.what();
            EXPECT_EQ(error.code(), std::errc::file_too_large);
            EXPECT_NE(std::string(error.what()).find("the answer is larger than 1000 bytes"),
                      std::string::npos)
                << error.what();
        }
    }
}

// A header line longer than the client takes is said as what it is, with the
// limit, not as the client's out-of-memory code; one within the limit is taken.
TEST_F(RequestTest, AHeaderLineOverTheLimitIsNamedAsSuch) {
    const struct {
        std::size_t length;
        // Twice the limit and half of it keep both cases well clear of the boundary, so the test
        // does not depend on whether the field name and line end count towards the length.
        bool refused;
    } cases[] = {{kMaximumHeaderLine * 2, true}, {kMaximumHeaderLine / 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        auto answer = ScriptedAnswer::json(R"({"id": 1})");
        answer.headers.emplace_back("X-Padding", std::string(c.length, 'a'));
        server.answer("/api/v1/record", answer);
        try {
            const auto res = entry("/record").promiseData().await();
            EXPECT_FALSE(c.refused) << "fulfilled";
            // The body {"id": 1} is 9 bytes long, so the long header has not cost any of it.
            EXPECT_EQ(res.data.size(), 9u);
        } catch (const std::system_error& error) {
            EXPECT_TRUE(c.refused) << error.what();
            // The code is compared as well as the text, because callers can branch on the code
            // while the text carries the limit.
            EXPECT_EQ(error.code(), NetError::headerTooLarge);
            EXPECT_STREQ(error.what(),
                         "header too large: a line of the answer's header is longer than "
                         "102400 bytes");
        }
    }
}

TEST_F(RequestTest, CompletionsRunOnTheSessionsExecutor) {
    server.answer("/api/v1/record", ScriptedAnswer::json(R"({"id": 1})"));
    // The handler hands its thread id over through a promise, so the test thread reads it only
    // after the handler has run. The bounded wait turns a completion that never comes into a
    // failure instead of a hang.
    std::promise<std::thread::id> deliveredOn;
    entry("/record").dataRequest().response(
        [&](const DataResponse&) { deliveredOn.set_value(std::this_thread::get_id()); });
    auto thread = deliveredOn.get_future();
    ASSERT_EQ(thread.wait_for(patience), std::future_status::ready);
    // The fixture's session is expected to deliver on the thread of the fixture's loop.
    EXPECT_EQ(thread.get(), loop.threadId());
}

TEST_F(RequestTest, WithoutAnExecutorCompletionsRunOffTheCallersThread) {
    server.answer("/api/v1/record", ScriptedAnswer::json(R"({"id": 1})"));
    auto records = entry("/record");
    // This configuration is built with an empty first argument, in contrast to the fixture's
    // session, whose completions arrive on the loop's thread.
    records.session_ = std::make_shared<Session>(shortTimeouts({}, console.sink()));
    std::promise<std::thread::id> deliveredOn;
    records.dataRequest().response(
        [&](const DataResponse&) { deliveredOn.set_value(std::this_thread::get_id()); });
    auto thread = deliveredOn.get_future();
    ASSERT_EQ(thread.wait_for(patience), std::future_status::ready);
    EXPECT_NE(thread.get(), std::this_thread::get_id());
    // A background thread may await, as the data update does.
    EXPECT_EQ(records.promiseData().await().response.statusCode, 200);
}

TEST_F(RequestTest, AThrowingCompletionHandlerIsReportedAndTheSessionGoesOn) {
    server.answer("/api/v1/record", ScriptedAnswer::json(R"({"id": 1})"));
    auto records = entry("/record");
    records.session_ = std::make_shared<Session>(shortTimeouts({}, console.sink()));
    records.dataRequest().response([](const DataResponse&) { throw std::runtime_error("boom"); });
    // A second request on the same session must still succeed after the handler of the first has
    // thrown.
    EXPECT_EQ(records.promiseData().await().response.statusCode, 200);
    records.session_.reset();  // runs whatever is still queued
    // Comparing the whole list also proves that the failure is reported once and that nothing else
    // was logged.
    EXPECT_EQ(console.lines(), std::vector<std::string>{"HTTP completion handler failed: boom"});
}

TEST_F(RequestTest, IssuingARequestNeverWaitsForTheServer) {
    server.answer("/api/v1/record", ScriptedAnswer::hang(patience));
    auto records = entry("/record");
    records.session_ = std::make_shared<Session>(SessionConfiguration{});
    // The answer is held back for as long as `patience`, so a call that waited for the server
    // could not return with the promise still pending.
    auto pending = records.promiseData();
    // Had issuing blocked, the server would still be holding the answer back.
    EXPECT_TRUE(pending.isPending());
    while (server.requestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A release reaches only requests the server has already recorded, so the loop above must see
    // the request first; released earlier, the hang would run its full delay.
    server.releaseHangs();
    EXPECT_EQ(pending.await().response.statusCode, 200);
}

TEST_F(RequestTest, DestroyingTheSessionCancelsWhatIsStillRunning) {
    server.answer("/api/v1/record", ScriptedAnswer::hang(patience));
    auto records = entry("/record");
    auto pending = records.promiseData();
    while (server.requestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Both references are dropped while the server still holds the answer back, so the promise can
    // only be settled by the cancellation.
    records.session_.reset();
    session.reset();
    try {
        pending.await();
        ADD_FAILURE() << "fulfilled";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::operation_canceled);
    }
}

TEST_F(RequestTest, HeaderFieldsTravelExactlyAsGiven) {
    server.answer("/api/v1/encryptions/latest", ScriptedAnswer::json("{}"));
    // One strong validator and one weak one with a space inside: the quotes, the W/ prefix and the
    // space must all arrive unchanged.
    for (const std::string validator : {"\"5f1b-2c\"", "W/\"x y\""}) {
        SCOPED_TRACE(validator);
        entry("/encryptions/latest", {{"If-None-Match", validator}}).promiseData().await();
        EXPECT_EQ(server.requests().back().header("If-None-Match"), validator);
    }
}

TEST_F(RequestTest, AHeaderFieldWithAnEmptyValueIsStillSent) {
    // The raw bytes are captured because the test is about the exact form of the line, which a
    // parsed header list would no longer show.
    RawRequestCapture capture;
    auto latest = entry("/encryptions/latest", {{"If-None-Match", ""}});
    latest.base_ = capture.baseURL() + "/api/v1";

    EXPECT_EQ(latest.promiseData().await().response.statusCode, 200);

    const std::string head = capture.head();
    // rfind with position 0 tests for a prefix: it gives 0 when the head starts with the request
    // line and npos otherwise.
    EXPECT_EQ(head.rfind("GET /api/v1/encryptions/latest HTTP/1.1\r\n", 0), 0u) << head;
    // The line breaks on both sides make this match a whole header line with nothing, not even a
    // space, after the colon.
    EXPECT_NE(head.find("\r\nIf-None-Match:\r\n"), std::string::npos) << head;
}

TEST_F(RequestTest, AHeaderValueWithALineBreakIsNeverSent) {
    auto injected = entry("/record", {{"If-None-Match", "\"a\"\r\nX-Injected: 1"}});
    // The whole expression is inside the check, so the exception may come from issuing or from
    // awaiting. The count below shows that the request did not reach the server in either case.
    EXPECT_THROW(injected.promiseData().await(), std::invalid_argument);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(RequestTest, RedirectsAreFollowed) {
    ScriptedAnswer moved = ScriptedAnswer::empty(301);
    moved.headers.emplace_back("Location", "/api/v1/new");
    server.answer("/api/v1/old", moved);
    server.answer("/api/v1/new", ScriptedAnswer::json("[]", "\"n\""));

    const auto answer = entry("/old").promiseData().await();

    EXPECT_EQ(answer.response.statusCode, 200);
    EXPECT_EQ(answer.response.url, server.baseURL() + "/api/v1/new");
    // Only the second answer carries an ETag, so finding it shows that the headers come from the
    // end of the redirect and not from the 301.
    EXPECT_EQ(answer.etag(), "\"n\"");
    EXPECT_EQ(server.requestCount(), 2u);
}

// A session that does not follow redirects takes the redirect as the answer.
TEST_F(RequestTest, RedirectsAreTheAnswerWhenNotFollowed) {
    auto configuration = shortTimeouts({}, console.sink());
    configuration.followRedirects = false;
    auto notFollowing = entry("/old");
    notFollowing.session_ = std::make_shared<Session>(configuration);
    ScriptedAnswer moved = ScriptedAnswer::json(R"({"data_id":1})");
    moved.status = 307;
    moved.headers.emplace_back("Location", "/api/v1/new");
    server.answer("/api/v1/old", moved);
    server.answer("/api/v1/new", ScriptedAnswer::json("[]"));

    const auto answer = notFollowing.promiseData().await();

    EXPECT_EQ(answer.response.statusCode, 307);
    // A count of 1 shows that the target named in Location was not requested, although it has an
    // answer ready.
    EXPECT_EQ(server.requestCount(), 1u);
}

}  // namespace
}  // namespace vellble::test
