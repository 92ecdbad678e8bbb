/*
 * Runs endpoint entries against a scripted local HTTP server and checks both what the caller
 * receives and what the server recorded or the console printed. A test scripts the answer for a
 * path first, then issues the request. The promise calls block the test thread in await, while the
 * callback calls complete on the delivery loop's thread, so those tests wait on the loop or on a
 * future before they read results. The remaining tests call the URL, type-name, printing and guard
 * helpers directly, without a server.
 */
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "request/request_fixture.hpp"
#include "vellble/request/net_error.hpp"

namespace vellble::test {
namespace {

// Copies the bytes by iterator range, so an empty body becomes an empty string and embedded zero
// bytes survive.
std::string text(const HTTPBody& body) {
    return {body.begin(), body.end()};
}

TEST(EntryableURL, IsThePlainConcatenationOfBaseAndPath) {
    struct Case {
        std::string base, path, url;
    };
    // No separator is added or removed: a trailing plus a leading slash gives "v1//bttcs", and
    // neither gives "v1bttcs".
    const Case cases[] = {
        {"https://refdata.example.net/api/v1", "/bttcs",
         "https://refdata.example.net/api/v1/bttcs"},
        {"https://refdata.example.net/api/v1/", "/bttcs",
         "https://refdata.example.net/api/v1//bttcs"},
        {"https://refdata.example.net/api/v1", "bttcs", "https://refdata.example.net/api/v1bttcs"},
    };
    for (const auto& c : cases) {
        TestEntry<Record> entry;
        entry.base_ = c.base;
        entry.path_ = c.path;
        EXPECT_EQ(entry.url(), c.url);
    }
}

TEST_F(RequestTest, ADoubleSlashReachesTheServerUnchanged) {
    server.answer("/api/v1//graphs", ScriptedAnswer::json("[]"));
    auto graphs = entry("/graphs");
    // entry() leaves the base ending in "/api/v1", so this slash and the one in "/graphs" produce
    // the doubled one that was scripted above.
    graphs.base_ += "/";

    const auto answer = graphs.promiseData().await();

    EXPECT_EQ(answer.response.statusCode, 200);
    // Must be an ASSERT, because the next line indexes the first recorded request.
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/api/v1//graphs");
}

// An HTTP error status is still an answer, so 304, 500 and 503 fulfil the promise just as 200
// does; an answer without content arrives as an empty body, not as a rejection.
TEST_F(RequestTest, PromiseDataFulfilsWithTheBodyWhateverTheStatus) {
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        long status;
        std::string body;
        std::optional<std::string> etag;
    };
    const Case cases[] = {
        {"200 with entity tag", ScriptedAnswer::json("[1]", "\"v1\""), 200, "[1]", "\"v1\""},
        {"200 without entity tag", ScriptedAnswer::json("[2]"), 200, "[2]", std::nullopt},
        {"304", ScriptedAnswer::notModified(), 304, "", std::nullopt},
        {"500 page", ScriptedAnswer::html(500, "<html><body>oops</body></html>"), 500,
         "<html><body>oops</body></html>", std::nullopt},
        {"503 without body", ScriptedAnswer::empty(503), 503, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer("/api/v1/locations", c.answer);

        // The request header is sent in each case so that the checks below can confirm it reaches
        // the server with its quotes intact.
        const auto answer =
            entry("/locations", {{"If-None-Match", "\"v0\""}}).promiseData().await();

        EXPECT_EQ(answer.response.statusCode, c.status);
        EXPECT_EQ(text(answer.data), c.body);
        EXPECT_EQ(answer.etag(), c.etag);
        EXPECT_EQ(answer.request.url, server.baseURL() + "/api/v1/locations");
        // The last recorded request belongs to this case, since await returned before the next
        // iteration issues anything.
        EXPECT_EQ(server.requests().back().method, "GET");
        EXPECT_EQ(server.requests().back().header("If-None-Match"), "\"v0\"");
    }
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(RequestTest, EtagIsFoundWhateverTheSpellingOfTheHeaderName) {
    // The server sends the header under each spelling in turn; the value must come back verbatim,
    // including the weak prefix W/ and the quotes.
    for (const std::string name : {"ETag", "Etag", "etag", "ETAG"}) {
        SCOPED_TRACE(name);
        server.answer("/api/v1/events", ScriptedAnswer::json("[]", "W/\"abc-1\"", name));
        const auto answer = entry("/events").promiseData().await();
        EXPECT_EQ(answer.etag(), "W/\"abc-1\"");
    }
}

TEST_F(RequestTest, PromiseDataRejectsWithTheClientsErrorWhenThereIsNoAnswer) {
    struct Case {
        const char* name;
        std::string base;
        std::optional<ScriptedAnswer> answer;
        std::errc condition;
    };
    // Each case reaches its error by another route. The hang of 20 s exceeds the 1 s request limit
    // set by shortTimeouts. The trickle pauses only 200 ms at a time, which stays below that
    // limit, so the limit on the whole resource has to end it.
    const Case cases[] = {
        {"silent past the request time-out", server.baseURL(),
         ScriptedAnswer::hang(std::chrono::seconds(20)), std::errc::timed_out},
        {"slow past the resource time-out", server.baseURL(),
         ScriptedAnswer::trickle(std::string(100, 'a'), std::chrono::milliseconds(200)),
         std::errc::timed_out},
        {"connection dropped", server.baseURL(), ScriptedAnswer::drop(),
         std::errc::connection_reset},
        {"nothing listening", closedPortURL(), std::nullopt, std::errc::connection_refused},
    };
    SessionConfiguration configuration = shortTimeouts(loop.executor(), console.sink());
    // Lowers the fixture's 10 s to 2 s so that the trickle case ends soon; it stays above the 1 s
    // request limit, which keeps the two time-outs distinguishable.
    configuration.timeoutIntervalForResource = std::chrono::seconds(2);
    // A separate session is needed for the changed limit, but it shares the fixture's loop and
    // console, so the final check for silence covers it too.
    auto quick = std::make_shared<Session>(configuration);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The refused case has no script, because its base points to another port and never
        // reaches this server.
        if (c.answer) server.answer("/slow", *c.answer);
        TestEntry<Record> slow;
        slow.base_ = c.base;
        slow.path_ = "/slow";
        slow.session_ = quick;

        try {
            slow.promiseData().await();
            // Reached only when await returns normally; ADD_FAILURE records the failure without
            // leaving the loop, so later cases still run.
            ADD_FAILURE() << "fulfilled";
        } catch (const std::system_error& error) {
            // Comparing an error code with std::errc goes through the portable condition, so the
            // client's own category matches as long as it maps its value to that condition.
            EXPECT_EQ(error.code(), c.condition) << error.what();
            EXPECT_NE(error.code(), NetError::unknown);
        }
        server.releaseHangs();
    }
    EXPECT_TRUE(console.lines().empty());
}

// Nothing is decoded here, so an HTML page with status 500 fulfils the promise with its status and
// headers.
TEST_F(RequestTest, PromiseVoidFulfilsWithTheAnswerAlone) {
    server.answer("/api/v1/record", ScriptedAnswer::html(500, "<html></html>"));
    const auto answer = entry("/record").promiseVoid().await();
    EXPECT_EQ(answer.response.statusCode, 500);
    EXPECT_EQ(answer.response.value("content-type"), "text/html");
}

TEST_F(RequestTest, PromiseDecodesTheBodyOrRejectsWithTheDecodingError) {
    server.answer("/api/v1/record", ScriptedAnswer::json(R"({"id": 7})"));
    EXPECT_EQ(entry("/record").promise().await().data.id, 7);

    server.answer("/api/v1/record", ScriptedAnswer::html(500, "<html>down</html>"));
    EXPECT_THROW(entry("/record").promise().await(), std::runtime_error);
    // The same page that makes a single Record reject gives a list type an empty vector, and the
    // status 500 stays readable beside it.
    const auto list = entry<std::vector<Record>>("/record").promise().await();
    EXPECT_TRUE(list.data.empty());
    EXPECT_EQ(list.response.statusCode, 500);
}

// Runs req and waits until its completion has been delivered.
template <class R>
struct Outcome {
    // Without a success handler, a good answer leaves all three members in their initial state, so
    // failed is what tells the two results apart.
    bool failed = false;
    std::optional<DataResponse> failure;
    std::optional<R> success;
};

// Needs a loop that has run nothing yet: waitForExecuted counts from the loop's construction, so
// on a used loop the wait for 1 would end before this delivery ran.
template <class R>
Outcome<R> callBack(DeliveryLoop& loop, const TestEntry<R>& entry, bool withSuccessHandler = true,
                    const LineSink& trace = {}) {
    Outcome<R> outcome;
    // Both handlers write to the local outcome by reference from the loop's thread. The success
    // lambda is wrapped in its handler type explicitly because a lambda and nullptr have no common
    // type for the conditional.
    entry.req(
        [&](const DataResponse& res) {
            outcome.failed = true;
            outcome.failure = res;
            // Writing to the same sink as the session's console lets a test compare the order of
            // the handler call and the printed items.
            if (trace) trace("failure handler");
        },
        withSuccessHandler ? typename TestEntry<R>::template SuccessHandler<>(
                                 [&](const R& value) { outcome.success = value; })
                           : nullptr);
    // req posts exactly one delivery; the loop's count says when it has run.
    EXPECT_TRUE(loop.waitForExecuted(1));
    // The loop raises its count under its mutex after the task returns, so the handlers' writes
    // are visible here.
    return outcome;
}

TEST_F(RequestTest, ReqHandsTheDecodedBodyToTheSuccessHandler) {
    // Record::decode looks only at "id", so the additional key must not cause a failure.
    server.answer("/api/v1/record", ScriptedAnswer::json(R"({"id": 42, "more": true})"));
    const auto outcome = callBack(loop, entry("/record"));
    ASSERT_TRUE(outcome.success);
    EXPECT_EQ(outcome.success->id, 42);
    EXPECT_FALSE(outcome.failed);
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(RequestTest, ReqWithAnErrorPageFailsASingleRecordAndGivesAnEmptyList) {
    server.answer("/api/v1/record",
                  ScriptedAnswer::html(500, "<html><h1>Internal Server Error</h1></html>"));

    // Tracing into the console shows that the failure handler runs before the parse error is
    // printed, hence "failure handler" comes first in the expected items.
    const auto single = callBack(loop, entry("/record"), true, console.sink());
    EXPECT_FALSE(single.success);
    ASSERT_TRUE(single.failure);
    ASSERT_TRUE(single.failure->response);
    EXPECT_EQ(single.failure->response->statusCode, 500);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "failure handler",
                                   "API Data Parse Error.\nType : Record\nUrl : /api/v1/record",
                                   "-----------------",
                                   "key \"id\" not found",
                               }));

    // The fixture's loop has already executed one delivery, so the list request gets a loop of its
    // own, and a console that holds none of the items printed above.
    DeliveryLoop listLoop;
    CapturedLines listConsole;
    auto listEntry = entry<std::vector<Record>>("/record");
    listEntry.session_ =
        std::make_shared<Session>(shortTimeouts(listLoop.executor(), listConsole.sink()));
    const auto list = callBack(listLoop, listEntry);
    ASSERT_TRUE(list.success);
    EXPECT_TRUE(list.success->empty());
    EXPECT_FALSE(list.failed);
    EXPECT_TRUE(listConsole.lines().empty());
}

// With a null success handler the body is not decoded: text that is no JSON neither triggers the
// failure handler nor prints a parse error.
TEST_F(RequestTest, ReqWithoutSuccessHandlerIssuesTheRequestAndIgnoresTheBody) {
    server.answer("/api/v1/record", ScriptedAnswer::html(200, "not json at all"));
    const auto outcome = callBack(loop, entry("/record"), false);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(outcome.failed);
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(RequestTest, ReqWithoutAnAnswerPrintsNoResponseAndCallsTheFailureHandler) {
    auto unreachable = entry("/record");
    unreachable.base_ = closedPortURL() + "/api/v1";
    const auto outcome = callBack(loop, unreachable);
    ASSERT_TRUE(outcome.failure);
    // No answer means an empty response together with a set error, unlike the error page case,
    // where the response is present.
    EXPECT_FALSE(outcome.failure->response);
    EXPECT_TRUE(outcome.failure->error);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"API (" + unreachable.url() + "): No Response."});
}

TEST_F(RequestTest, RequestTakesARequestAlreadyIssuedAndFinished) {
    server.answer("/api/v1/record", ScriptedAnswer::json(R"({"id": 5})"));
    const auto issued = entry("/record").dataRequest();
    // Polls every 5 ms until the request has finished, giving up after the patience interval, so
    // that the handler below is attached only after completion.
    for (auto deadline = std::chrono::steady_clock::now() + patience;
         !issued.isFinished() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(issued.isFinished());

    std::promise<std::int64_t> received;
    TestEntry<Record>::request(issued, nullptr, [&](const Record& r) { received.set_value(r.id); });
    // Taking the future after the handler may already have run is fine, because the promise holds
    // the value until it is asked for.
    auto value = received.get_future();
    ASSERT_EQ(value.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(value.get(), 5);
    // Still one request: attaching handlers to an issued request must not send it again.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(RequestTest, RequestWithAnEntryIssuesItLikeReq) {
    server.answer("/api/v1/record", ScriptedAnswer::json(R"({"id": 6})"));
    std::promise<std::int64_t> received;
    TestEntry<Record>::request(entry("/record"), nullptr,
                               [&](const Record& r) { received.set_value(r.id); });
    auto value = received.get_future();
    ASSERT_EQ(value.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(value.get(), 6);
}

TEST_F(RequestTest, ARequestThatCannotBeBuiltIsReportedWithoutAURL) {
    auto broken = entry("/record");
    broken.method_ = HTTPMethod::post;
    broken.parameterType_ = ParameterType::propertyList;
    broken.parameters_ = {{"nothing", nullptr}};  // a property list has no null

    // Encoding fails before anything is sent, yet the completion is still delivered once on the
    // loop, which callBack relies on. With no request to name, the printed URL is empty.
    const auto outcome = callBack(loop, broken);
    ASSERT_TRUE(outcome.failure);
    EXPECT_FALSE(outcome.failure->request);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"API (): No Response."});
    // The promise route surfaces the encoder's own exception instead of a network error.
    EXPECT_THROW(broken.promiseData().await(), std::invalid_argument);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(RequestDebug, PrintsTheParseErrorBlockWithTheURLsPath) {
    struct Case {
        std::optional<std::string> url;
        std::string firstItem;
    };
    // Only the path is printed: "?x=1" is dropped, a double slash is kept, and a missing URL
    // leaves the field blank.
    const Case cases[] = {
        {"https://refdata.example.net/api/v1/encryptions/latest?x=1",
         "API Data Parse Error.\nType : Array<Record>\nUrl : /api/v1/encryptions/latest"},
        {"https://refdata.example.net/api/v1//graphs",
         "API Data Parse Error.\nType : Array<Record>\nUrl : /api/v1//graphs"},
        {std::nullopt, "API Data Parse Error.\nType : Array<Record>\nUrl : "},
    };
    for (const auto& c : cases) {
        CapturedLines lines;
        RequestDebug::parseErrorHandle(responseTypeName<std::vector<Record>>(), c.url,
                                       std::runtime_error("type mismatch"), lines.sink());
        EXPECT_EQ(lines.lines(),
                  (std::vector<std::string>{c.firstItem, "-----------------", "type mismatch"}));
    }
}

// Supplies its own typeName, which takes precedence over the unqualified C++ name used for Record,
// also inside "Array<...>".
struct Named {
    static constexpr std::string_view typeName = "Entry.Named.Response";
    static Named decode(const nlohmann::json&) { return {}; }
};

TEST(ResponseTypeName, IsTheTypesOwnNameOrItsUnqualifiedName) {
    EXPECT_EQ(responseTypeName<Record>(), "Record");
    EXPECT_EQ(responseTypeName<std::vector<Record>>(), "Array<Record>");
    EXPECT_EQ(responseTypeName<Named>(), "Entry.Named.Response");
    EXPECT_EQ(responseTypeName<std::vector<Named>>(), "Array<Entry.Named.Response>");
}

TEST(GuardData, NeedsBothAnswerAndBody) {
    URLRequest sent{HTTPMethod::get, "https://refdata.example.net/api/v1/bttcs", {}, {}};
    HTTPURLResponse answer{"https://refdata.example.net/api/v1/bttcs", 304, {}};
    struct Case {
        DataResponse res;
        std::vector<std::string> printed;
    };
    // An empty body counts as present, so the 304 passes; a body of nullopt does not, even when
    // there is a response.
    const Case cases[] = {
        {{sent, answer, HTTPBody{}, nullptr}, {}},
        {{sent, answer, std::nullopt, nullptr},
         {"API (https://refdata.example.net/api/v1/bttcs): No Response."}},
        {{sent, std::nullopt, std::nullopt, nullptr},
         {"API (https://refdata.example.net/api/v1/bttcs): No Response."}},
        {{std::nullopt, std::nullopt, std::nullopt, nullptr}, {"API (): No Response."}},
    };
    for (const auto& c : cases) {
        CapturedLines lines;
        const auto guarded = guardData(c.res, lines.sink());
        // The expected output doubles as the expected result: a value comes back exactly when
        // nothing is printed.
        EXPECT_EQ(guarded.has_value(), c.printed.empty());
        EXPECT_EQ(lines.lines(), c.printed);
    }
}

TEST(PromiseOutcome, AnIncompleteAnswerWithoutErrorRejectsWithNetErrorUnknown) {
    // Request and body are set but the response is not, and there is no error to pass on, so the
    // rejection falls back to NetError::unknown.
    DataResponse res;
    res.request = URLRequest{};
    res.data = HTTPBody{};
    try {
        detail::requireData(res);
        ADD_FAILURE() << "accepted";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), NetError::unknown);
    }
}

// The loop runs one task at a time, so a completion awaited from inside another could not start
// until the waiting one returned; await has to throw std::logic_error there.
TEST_F(RequestTest, AwaitingInsideADeliveredCompletionThrowsInsteadOfHanging) {
    server.answer("/api/v1/record", ScriptedAnswer::json(R"({"id": 1})"));
    std::promise<bool> threw;
    // Captured by reference in the completion, so it must live until the future below is ready.
    const auto records = entry("/record");
    records.dataRequest().response([&](const DataResponse&) {
        try {
            records.promiseData().await();
            threw.set_value(false);
        } catch (const std::logic_error&) {
            threw.set_value(true);
        }
    });
    auto result = threw.get_future();
    ASSERT_EQ(result.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace vellble::test
