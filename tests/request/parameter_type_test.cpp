/*
 * Checks how each parameter type turns parameters into a query, a body and a content type. The
 * table test sends real requests through an endpoint and compares what the server recorded, while
 * the other tests call the encoders directly on a URLRequest, with no server involved.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "request/request_fixture.hpp"

namespace vellble::test {
namespace {

// The keys are deliberately out of order, since the JSON object sorts them: "a" comes before "b"
// in the expected encodings. There are five top-level keys.
const Parameters sample = {
    {"b", "x y&z"}, {"a", 1}, {"list", {1, 2}}, {"flag", true}, {"nested", {{"k", "v"}}}};

TEST_F(RequestTest, ParametersTakeTheWireFormOfTheirType) {
    struct Case {
        const char* name;
        HTTPMethod method;
        ParameterType type;
        Parameters parameters;
        HTTPHeaders headers;
        std::string target, body;
        std::optional<std::string> contentType;
    };
    // Space and ampersand become %20 and %26. An array repeats its key with escaped brackets, so
    // list yields "list[]" twice, and a nested object puts its key inside them, as in "nested[k]".
    const std::string form = "a=1&b=x%20y%26z&flag=true&list%5B%5D=1&list%5B%5D=2&nested%5Bk%5D=v";
    // For the url type the method decides the place: GET and DELETE use the query, POST a form
    // body, and an empty object adds not even a "?". A content type given by the caller wins over
    // the JSON default, whatever its letter case. The property list keeps integer and real apart
    // and escapes "<", "&" and ">".
    const Case cases[] = {
        {"url, GET: the query",
         HTTPMethod::get,
         ParameterType::url,
         sample,
         {},
         "/p?" + form,
         "",
         std::nullopt},
        {"url, DELETE: the query",
         HTTPMethod::delete_,
         ParameterType::url,
         sample,
         {},
         "/p?" + form,
         "",
         std::nullopt},
        {"url, GET without parameters",
         HTTPMethod::get,
         ParameterType::url,
         Parameters::object(),
         {},
         "/p",
         "",
         std::nullopt},
        {"url, POST: a form body",
         HTTPMethod::post,
         ParameterType::url,
         sample,
         {},
         "/p",
         form,
         "application/x-www-form-urlencoded; charset=utf-8"},
        {"json, POST",
         HTTPMethod::post,
         ParameterType::json,
         sample,
         {},
         "/p",
         sample.dump(),
         "application/json"},
        {"json, POST with the caller's content type",
         HTTPMethod::post,
         ParameterType::json,
         sample,
         {{"content-type", "application/vnd.x+json"}},
         "/p",
         sample.dump(),
         "application/vnd.x+json"},
        {"property list, PUT",
         HTTPMethod::put,
         ParameterType::propertyList,
         {{"a", 1}, {"s", "x<&>y"}, {"n", {true, 1.5}}},
         {},
         "/p",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>a</key>\n"
         "\t<integer>1</integer>\n"
         "\t<key>n</key>\n"
         "\t<array>\n"
         "\t\t<true/>\n"
         "\t\t<real>1.5</real>\n"
         "\t</array>\n"
         "\t<key>s</key>\n"
         "\t<string>x&lt;&amp;&gt;y</string>\n"
         "</dict>\n"
         "</plist>\n",
         "application/x-plist"},
        {"custom",
         HTTPMethod::post,
         ParameterType::custom([](URLRequest& request, const Parameters& parameters) {
             // A custom encoder changes the request directly and sets its own content type; size()
             // counts top-level keys only, hence "count=5".
             request.headers["Content-Type"] = "text/plain";
             request.body = "count=" + std::to_string(parameters.size());
         }),
         sample,
         {},
         "/p",
         "count=5",
         "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer("/api/v1/p", ScriptedAnswer::json("{}"));
        auto endpoint = entry("/p", c.headers);
        endpoint.method_ = c.method;
        endpoint.parameterType_ = c.type;
        endpoint.parameters_ = c.parameters;

        EXPECT_EQ(endpoint.promiseData().await().response.statusCode, 200);

        const RecordedRequest sent = server.requests().back();
        EXPECT_EQ(sent.method, methodName(c.method));
        // The target includes the query string, so this also proves that POST and PUT parameters
        // stay out of the URL.
        EXPECT_EQ(sent.target, "/api/v1" + c.target);
        EXPECT_EQ(sent.body, c.body);
        // An expected nullopt requires the header to be absent, not merely empty.
        EXPECT_EQ(sent.header("Content-Type"), c.contentType);
    }
}

TEST(ParameterTypeEncoding, AJSONBodyReadsBackAsTheParameters) {
    URLRequest request;
    request.method = HTTPMethod::post;
    ParameterType::json.encoder()(request, sample);
    // Compares parsed values, so key order and spacing in the body do not matter here, unlike in
    // the table above, which expects the exact dump.
    EXPECT_EQ(nlohmann::json::parse(request.body), sample);
}

TEST(ParameterTypeEncoding, UnencodableParametersFail) {
    struct Case {
        const char* name;
        ParameterType type;
        Parameters parameters;
    };
    // An array has no keys to name its values, a property list has no null, and the byte 0xFF
    // never occurs in valid UTF-8, so the JSON library refuses to serialize it.
    const Case cases[] = {
        {"url parameters that are no object", ParameterType::url, Parameters::array({1, 2})},
        {"a property list with a null", ParameterType::propertyList, {{"a", nullptr}}},
        {"JSON with invalid UTF-8", ParameterType::json, {{"a", std::string("\xff")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        URLRequest request;
        request.method = HTTPMethod::post;
        // Any exception type is accepted, since the failures arise in different encoders.
        EXPECT_ANY_THROW(c.type.encoder()(request, c.parameters));
    }
}

}  // namespace
}  // namespace vellble::test
