/*
 * Checks that setting the server address changes the base paths of both the reference data and the
 * pass reports, and that a refused address leaves both as they were. The address is shared by the
 * whole process and is not put back, so each test sets the one it relies on.
 */
#include "vellble/receiver/server.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/refdata/endpoints.hpp"

namespace vellble {
namespace {

TEST(SetServer, PointsTheReferenceDataAndThePassReportsAtTheServer) {
    const struct {
        const char* url;
        const char* scheme;  // what both paths follow
    } cases[] = {
        {"http://example.test", "http://example.test"},
        {"https://example.test", "https://example.test"},
        {"http://example.test/", "http://example.test"},
        {"https://example.test///", "https://example.test"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://example.test/base/", "https://example.test/base"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        setServer(c.url);
        EXPECT_EQ(Entry::base(), std::string(c.scheme) + "/api/v1");
        EXPECT_EQ(CKEntry::base(), std::string(c.scheme) + "/api/v1/api/bt_ttp");
    }
}

TEST(SetServer, RefusesAnythingButHttpAndChangesNothing) {
    // Sets a known address first, so that a refused one which still changed something would show.
    setServer("https://kept.test");
    // The prefix must match exactly: capitals, a single slash or a leading space are enough for a
    // refusal.
    for (const char* url : {"", "example.test", "ftp://example.test", "HTTP://example.test",
                            "http:/example.test", " https://example.test"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(setServer(url), std::invalid_argument);
        EXPECT_EQ(Entry::base(), "https://kept.test/api/v1");
        EXPECT_EQ(CKEntry::base(), "https://kept.test/api/v1/api/bt_ttp");
    }
}

}  // namespace
}  // namespace vellble
