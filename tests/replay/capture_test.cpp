/*
 * Checks how captures, text files with one JSON object per line, are read and written. A reader
 * takes a stream and a name for its messages, offers the optional start line through start(), and
 * then hands out timed events one by one until next() finds no more. Bad input throws a
 * CaptureError naming the file and line, except for a last line that was cut off, which ends the
 * capture quietly and is noted in cutLine(). Two ways of calling next(), and plain and escaped
 * spellings of the same line, must give equal events. The writer is tested by reading its output
 * back.
 */
#include "vellble/replay/capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace vellble {
namespace {

using namespace std::chrono;
using State = Central::State;

// Takes events until next() returns nullopt. A CaptureError passes through to the caller, and the
// events read before it are lost, so tests that count them use their own loop.
std::vector<CaptureEvent> readAll(CaptureReader& reader) {
    std::vector<CaptureEvent> events;
    while (auto event = reader.next()) events.push_back(std::move(*event));
    return events;
}

// What reading the whole capture `text` (named d.jsonl) stops with; "no error"
// when it reads to the end. The last line is given its line end: one without it
// that is not JSON is a cut-off recording, which ends the capture instead.
std::string readError(const std::string& text) {
    std::istringstream in(text.ends_with('\n') ? text : text + "\n");
    try {
        // Built inside the try, so an error is caught whether it comes from building the reader or
        // from reading on.
        CaptureReader reader(in, "d.jsonl");
        readAll(reader);
        return "no error";
    } catch (const CaptureError& e) {
        return e.what();
    }
}

// A speed of -1 is what a line without a speed reads as, so tests pass -1 where they expect none.
Location at(double lat, double lng, double speed) {
    Location location;
    location.coordinate = {lat, lng};
    location.speed = speed;
    return location;
}

// The lines also vary in form: keys in another order, a lower-case identifier, a carriage return
// before the line end, and a last line without a line end, which counts because it is whole JSON.
TEST(CaptureReader, ReadsEveryKindOfLine) {
    std::istringstream in(
        "{\"start\":\"2026-05-01T08:00:00+08:00\"}\n"
        "{\"t\":0.0,\"state\":\"poweredOn\"}\n"
        "{\"t\":0.5,\"lat\":24.95,\"lng\":121.70,\"speed\":25.0}\n"
        "{\"rssi\":-67,\"data\":\"0150\",\"uuid\":\"ff01\",\"t\":0.6}\n"
        "{\"t\":0.6,\"services\":{\"FF03\":\"02aa\",\"FF01\":\"\"},\"rssi\":-70}\n"
        "{\"t\":1,\"lat\":-1,\"lng\":2}\r\n"
        "{\"t\":1.0000004,\"state\":\"poweredOff\"}");
    CaptureReader reader(in, "drive.jsonl");
    ASSERT_TRUE(reader.start());
    // 08:00 at an offset of +08:00 is midnight UTC; the offset itself is kept beside the time.
    EXPECT_EQ(reader.start()->time, sys_days(2026y / 5 / 1) + 0h);
    EXPECT_EQ(reader.start()->utcOffset, 8h);
    // The second member is the line number in the file, counted from 1 with the start line
    // included, so events begin at 2. Times are rounded to microseconds: 1.0000004 seconds gives
    // 1000000. Equal times are allowed. Services come out ordered by identifier, FF01 before FF03,
    // although the line has them the other way round.
    const std::vector<CaptureEvent> expected{
        {0us, 2, State::poweredOn},
        {500000us, 3, at(24.95, 121.70, 25.0)},
        {600000us, 4, CaptureAdvertisement{{{ServiceUUID(0xFF01), test::hex("01 50")}}, -67}},
        {600000us, 5,
         CaptureAdvertisement{
             {{ServiceUUID(0xFF01), {}}, {ServiceUUID(0xFF03), test::hex("02 aa")}}, -70}},
        {1000000us, 6, at(-1, 2, -1)},
        {1000000us, 7, State::poweredOff},
    };
    EXPECT_EQ(readAll(reader), expected);
}

// Here the first line is already an event, so it carries line number 1, and 2.5 seconds become
// 2500000 microseconds.
TEST(CaptureReader, WithoutAStartLineTheFirstLineIsTimed) {
    std::istringstream in("{\"t\":2.5,\"state\":\"unknown\"}\n");
    CaptureReader reader(in, "drive.jsonl");
    EXPECT_FALSE(reader.start());
    EXPECT_EQ(readAll(reader), (std::vector<CaptureEvent>{{2500000us, 1, State::unknown}}));

    // An empty stream is a valid capture with neither a start nor an event, and not an error.
    std::istringstream empty("");
    CaptureReader none(empty, "empty.jsonl");
    EXPECT_FALSE(none.start());
    EXPECT_FALSE(none.next());
}

TEST(CaptureReader, AMalformedLineStopsWithFileAndLine) {
    const std::string good = "{\"t\":1,\"state\":\"poweredOn\"}\n";
    // The longest allowed time, 3153600000 seconds, is 36500 days or 100 years of 365 days, so a
    // start in 2100 leads to about 2200 at most. FF01 and ff01 are different keys in JSON but the
    // same service, so they have a message of their own beside the one for a repeated key. The
    // captures with a NUL byte are built with an explicit length, since a plain literal would end
    // there: 27 characters, the NUL and 7 more make 35, and the column reported is 28.
    const struct {
        std::string capture;
        std::string error;
    } cases[] = {
        {"{\"t\":0,",
         "d.jsonl:1: not valid JSON: column 8: syntax error while parsing object key - unexpected "
         "end of input; expected string literal"},
        {good + "{\"t\":2,\"lat\":25e449,\"lng\":121.8}",
         "d.jsonl:2: not valid JSON: number overflow parsing '25e449'"},
        {good + "[1,2]", "d.jsonl:2: expected a JSON object, not [1,2]"},
        {good + "\n" + good, "d.jsonl:2: empty line"},
        {good + "{\"start\":\"2026-05-01T08:00:00Z\"}",
         "d.jsonl:2: \"start\" is allowed only on the first line"},
        {"{\"start\":\"2026-05-01 08:00:00\"}",
         "d.jsonl:1: \"start\" must be a date and time from 1970 to 2100 with a UTC offset, "
         "such as \"2026-05-01T08:00:00+08:00\", not \"2026-05-01 08:00:00\""},
        {"{\"start\":\"2026-02-30T08:00:00Z\"}",
         "d.jsonl:1: \"start\" must be a date and time from 1970 to 2100 with a UTC offset, "
         "such as \"2026-05-01T08:00:00+08:00\", not \"2026-02-30T08:00:00Z\""},
        // Beyond what the clock can count once the replay has run its longest.
        {"{\"start\":\"4052-05-01T08:00:00+08:00\"}",
         "d.jsonl:1: \"start\" must be a date and time from 1970 to 2100 with a UTC offset, "
         "such as \"2026-05-01T08:00:00+08:00\", not \"4052-05-01T08:00:00+08:00\""},
        {"{\"start\":\"2026-05-01T08:00:00Z\",\"t\":0}",
         "d.jsonl:1: the start line holds only \"start\", not also \"t\""},
        {good + "{\"t\":2,\"state\":\"poweredOn\",\"note\":1}", "d.jsonl:2: unknown key \"note\""},
        {good + R"({"t":2,"uuid":"FF01","data":"01","rssi":-60,"address":"AA:BB:CC:DD:EE"})",
         "d.jsonl:2: \"address\" must be a device address such as \"AA:BB:CC:DD:EE:FF\", not "
         "\"AA:BB:CC:DD:EE\""},
        {good + R"({"t":2,"uuid":"FF01","data":"01","rssi":-60,"address":"AA-BB-CC-DD-EE-FF"})",
         "d.jsonl:2: \"address\" must be a device address such as \"AA:BB:CC:DD:EE:FF\", not "
         "\"AA-BB-CC-DD-EE-FF\""},
        {good + R"({"t":2,"uuid":"FF01","data":"01","rssi":-60,"addressType":"public"})",
         "d.jsonl:2: \"addressType\" needs an \"address\""},
        {good +
             R"({"t":2,"uuid":"FF01","data":"01","rssi":-60,"address":"AA:BB:CC:DD:EE:FF","addressType":"static"})",
         "d.jsonl:2: \"addressType\" must be \"public\" or \"random\", not \"static\""},
        {good + R"({"t":2,"state":"poweredOn","address":"AA:BB:CC:DD:EE:FF"})",
         "d.jsonl:2: \"address\" belongs only on advertisement lines"},
        {good + "{\"t\":2,\"state\":\"poweredOn\",\"t\":3}", "d.jsonl:2: \"t\" appears twice"},
        {"{\"state\":\"poweredOn\"}", "d.jsonl:1: missing \"t\""},
        {"{\"t\":\"0\",\"state\":\"poweredOn\"}",
         "d.jsonl:1: \"t\" must be a number of seconds, not \"0\""},
        {"{\"t\":-0.5,\"state\":\"poweredOn\"}",
         "d.jsonl:1: \"t\" must be from 0 to 3153600000.0 seconds, not -0.5"},
        {good + "{\"t\":0.9999,\"state\":\"poweredOff\"}",
         "d.jsonl:2: \"t\" 0.9999 is earlier than the line before (1.0)"},
        {"{\"t\":0}",
         "d.jsonl:1: nothing to replay: a line holds \"state\", \"lat\" and \"lng\", \"uuid\" and "
         "\"data\", or \"services\""},
        {"{\"t\":0,\"state\":\"poweredOn\",\"uuid\":\"FF01\"}",
         "d.jsonl:1: \"state\" and \"uuid\"/\"data\" do not belong on one line"},
        {"{\"t\":0,\"state\":\"on\"}",
         "d.jsonl:1: \"state\" must be one of \"unknown\", \"resetting\", "
         "\"unsupported\", \"unauthorized\", \"poweredOff\", \"poweredOn\", not \"on\""},
        {"{\"t\":0,\"state\":\"poweredOn\",\"rssi\":-60}",
         "d.jsonl:1: \"rssi\" belongs only on advertisement lines"},
        {"{\"t\":0,\"lat\":24.9}", "d.jsonl:1: missing \"lng\""},
        {"{\"t\":0,\"lat\":91,\"lng\":121}",
         "d.jsonl:1: \"lat\" must be a number from -90.0 to 90.0, not 91"},
        {"{\"t\":0,\"lat\":24,\"lng\":121,\"speed\":null}",
         "d.jsonl:1: \"speed\" must be a number from -1000000.0 to 1000000.0, not null"},
        {"{\"t\":0,\"uuid\":\"FF01\",\"rssi\":-60}", "d.jsonl:1: missing \"data\""},
        {"{\"t\":0,\"uuid\":\"FF1\",\"data\":\"01\",\"rssi\":-60}",
         "d.jsonl:1: \"uuid\" must be a 16-bit service identifier (four hexadecimal digits), not "
         "\"FF1\""},
        {"{\"t\":0,\"uuid\":\"FF01\",\"data\":\"015\",\"rssi\":-60}",
         "d.jsonl:1: \"data\" must be hexadecimal text with two digits per byte, not \"015\""},
        {"{\"t\":0,\"uuid\":\"FF01\",\"data\":\"01\"}", "d.jsonl:1: missing \"rssi\""},
        {"{\"t\":0,\"uuid\":\"FF01\",\"data\":\"01\",\"rssi\":-60.5}",
         "d.jsonl:1: \"rssi\" must be a whole number of dBm from -128 to 127, not -60.5"},
        {"{\"t\":0,\"uuid\":\"FF01\",\"data\":\"01\",\"rssi\":200}",
         "d.jsonl:1: \"rssi\" must be a whole number of dBm from -128 to 127, not 200"},
        {"{\"t\":0,\"services\":{},\"rssi\":-60}",
         "d.jsonl:1: \"services\" must be an object of service identifiers and hexadecimal data, "
         "not {}"},
        {"{\"t\":0,\"services\":{\"FF01\":\"01\",\"ff01\":\"02\"},\"rssi\":-60}",
         "d.jsonl:1: \"services\" holds FF01 twice"},
        {"{\"t\":0,\"services\":{\"FF01\":\"01\",\"FF01\":\"02\"},\"rssi\":-60}",
         "d.jsonl:1: \"FF01\" appears twice"},
        {"{\"t\":0,\"services\":{\"FF01\":1},\"rssi\":-60}",
         "d.jsonl:1: \"services\" FF01 must be hexadecimal text with two digits per byte, not 1"},
        {"{\"t\":0,\"uuid\":\"FF01\",\"data\":\"01\",\"services\":{\"FF01\":\"01\"},\"rssi\":-60}",
         "d.jsonl:1: \"uuid\"/\"data\" and \"services\" do not belong on one line"},
        {"{\"t\":0,\"state\":\"\xff\"}",
         "d.jsonl:1: not valid JSON: column 17: syntax error while "
         "parsing value - invalid string: ill-formed UTF-8 byte"},
        // A NUL byte anywhere, the start line included, is named, never read up to.
        {std::string("{\"t\":0,\"state\":\"poweredOn\"}\0garbage", 35),
         "d.jsonl:1: holds a NUL byte at column 28"},
        {std::string("{\"start\":\"2026-05-01T08:00:00+08:00\"\0}\n", 39),
         "d.jsonl:1: holds a NUL byte at column 37"},
        {std::string("{\"t\":0,\"uuid\":\"FF01\",\"data\":\"01\",\"rssi\":-6\0", 43),
         "d.jsonl:1: holds a NUL byte at column 43"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capture);
        // The whole message is compared, wording included, so a change to any text in the reader
        // has to be repeated in the table.
        EXPECT_EQ(readError(c.capture), c.error);
    }
}

// A recording whose writer was killed or lost power ends in the middle of a
// line: a last line without its line end that is not valid JSON ends the
// capture there (noted as cutLine()); anywhere else, or valid JSON that is no
// capture line, it is an error as always.
TEST(CaptureReader, ACutOffLastLineEndsTheCapture) {
    const std::string whole =
        "{\"start\":\"2026-05-01T08:00:00+08:00\"}\n{\"t\":0.5,\"lat\":24.9,\"lng\":121.7}\n";
    // What decides is the missing line end together with broken JSON. A tail of 4096 NUL bytes is
    // a cut, but a single NUL in a line that has its end is an error, and so is half an object
    // followed by another line. A cut in the very first line gives no events and a cut line of 1.
    const struct {
        std::string capture;
        std::size_t events;  // timed lines read
        std::optional<std::size_t> cutLine;
        std::string error;  // empty: none
    } cases[] = {
        {whole + R"({"t":1,"uuid":"FF01","da)", 1, 3, ""},
        {whole + "{\"t\":1,\"state\":\"powered\xe5", 1, 3, ""},           // within a UTF-8 sequence
        {whole + R"({"t":1,"state":"poweredOn"})", 2, std::nullopt, ""},  // whole, no line end
        {whole, 1, std::nullopt, ""},
        {whole + std::string(4096, '\0'), 1, 3, ""},  // the zeros a power cut can leave
        {whole + std::string(R"({"t":1,"state":"poweredOn"})") + '\0' + "\n", 1, std::nullopt,
         "d.jsonl:3: holds a NUL byte at column 28"},
        {R"({"sta)", 0, 1, ""},
        {whole + R"({"t":1,"state":"poweredOn","note":1})", 1, std::nullopt,
         "d.jsonl:3: unknown key \"note\""},
        {whole + "{\"t\":1,\"uuid\":\"FF01\",\"da\n" + R"({"t":2,"state":"poweredOn"})", 1,
         std::nullopt, "d.jsonl:3: not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capture);
        // The text goes in unchanged, not through readError(), which would add the line end whose
        // absence is being tested.
        std::istringstream in(c.capture);
        std::size_t events = 0;
        std::string error;
        std::optional<std::size_t> cutLine;
        try {
            CaptureReader reader(in, "d.jsonl");
            while (reader.next()) ++events;
            // Asked for only after the last event, when the reader has met the end. If reading
            // throws, this is skipped and the value stays nullopt, which is what the error cases
            // expect.
            cutLine = reader.cutLine();
        } catch (const CaptureError& e) {
            error = e.what();
        }
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(cutLine, c.cutLine);
        // Only the beginning is compared, so a case may leave out the parser's details. With no
        // expected error this compares two empty texts and passes whatever happened, which is why
        // the next check is needed as well.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(error.empty(), c.error.empty()) << error;
    }
}

// Every line read into one reused event gives what a fresh read gives, and a
// line whose first key is escaped (which the strict reader alone takes) reads the
// same as the plain line: the fast reader and the strict one agree.
TEST(CaptureReader, EveryLineReadsTheSameWhicheverReaderTakesIt) {
    const std::vector<std::string> lines{
        R"({"t":0,"state":"poweredOn"})",
        R"({"t":0.5,"lat":24.95,"lng":121.7,"speed":25.0})",
        R"({"t":0.5,"lat":-0,"lng":121,"speed":-1})",
        R"({"t":0.6,"lat":-0.0,"lng":1e-3})",
        R"({"t":0.6,"uuid":"FF01","data":"0150aa","rssi":-67})",
        R"({"t":0.6,"uuid":"FF01","data":"0150aa","rssi":-67,"address":"aa:bb:cc:dd:ee:0f","addressType":"public"})",
        R"({"t":1e0,"data":"01","rssi":127,"uuid":"ff02"})",
        R"({"t":1,"address":"C6:1B:00:00:00:08","services":{"FF01":"01"},"rssi":-60})",
        R"({"t":1.0000005,"uuid":"FF03","data":"","rssi":-128})",
        R"({"t":2,"services":{"FF01":"01","FF03":"0203"},"rssi":-60})",
        R"( {"t":3,"uuid":"FF01","data":"0150","rssi":-67} )",
        R"({"t":3,"uuid":"FF01","data":"01\u0035\u0030","rssi":-67})",
        R"({"t":4,"state":"poweredOff"})",
    };
    std::string capture;
    for (const auto& line : lines) capture += line + "\n";
    std::istringstream plainIn(capture);
    CaptureReader plain(plainIn, "d.jsonl");
    const auto expected = readAll(plain);
    // Needed before the fixed positions below are used, and it shows that no line was skipped.
    ASSERT_EQ(expected.size(), lines.size());
    // The sender's address where the line has one, and on no line after it.
    SenderAddress sender{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x0F}, SenderAddress::Type::public_};
    EXPECT_EQ(std::get<CaptureAdvertisement>(expected[5].what).address, sender);
    EXPECT_EQ(std::get<CaptureAdvertisement>(expected[6].what).address, std::nullopt);
    EXPECT_EQ(std::get<CaptureAdvertisement>(expected[7].what).address,
              SenderAddress::parse("C6:1B:00:00:00:08"));
    EXPECT_EQ(std::get<CaptureAdvertisement>(expected[8].what).address, std::nullopt);

    std::istringstream reusedIn(capture);
    CaptureReader reused(reusedIn, "d.jsonl");
    // One event is filled again and again, so anything a line does not set must be cleared. The
    // line after the first address has none, and a leftover address would make the comparison fail
    // there.
    CaptureEvent event;
    for (const auto& want : expected) {
        ASSERT_TRUE(reused.next(event));
        EXPECT_EQ(event, want);
    }
    // The end must be reported in this form too, and not by handing back the last event again.
    EXPECT_FALSE(reused.next(event));

    // "\u0074" is "t": a key with an escape is the strict reader's.
    std::string escaped;
    for (const auto& line : lines) {
        std::string copy = line;
        // The search includes both quotes, so it finds the key and not a t inside another word.
        // Three characters are replaced by eight; a line without the key would make replace()
        // throw.
        copy.replace(copy.find("\"t\""), 3, "\"\\u0074\"");
        escaped += copy + "\n";
    }
    std::istringstream strictIn(escaped);
    CaptureReader strict(strictIn, "d.jsonl");
    // Lines keep their places in the escaped copy, so the line numbers inside the events must
    // match as well as times and contents.
    EXPECT_EQ(readAll(strict), expected);
}

// Numbers of many digits, and exponents beside them (which only the parser
// reads), read as the strict reader reads them: correctly rounded.
TEST(CaptureReader, NumbersOfManyDigitsReadCorrectlyRounded) {
    // The nearest double to 9.999999999999999999 is 10.0, and the long decimal beginning 0.1000
    // has 0.1 as its nearest. The first two cases hold the same coordinates and differ only in the
    // time, 1 or 1e0, so that both ways of reading have to round alike.
    const struct {
        std::string line;
        double lat;
        double lng;
    } cases[] = {
        {R"({"t":1,"lat":9.999999999999999999,"lng":0.1000000000000000055511151231257827})", 10.0,
         0.1},
        {R"({"t":1e0,"lat":9.999999999999999999,"lng":0.1000000000000000055511151231257827})", 10.0,
         0.1},
        {R"({"lng":24.950001,"t":1,"lat":-12.3456789012345678})", -12.3456789012345678, 24.950001},
        {R"({"t":1,"lat":0.000001,"lng":121.718987,"speed":25.0})", 0.000001, 121.718987},
    };
    for (const auto& c : cases) {
        // After a first line, so the line is read the way a replay reads it.
        std::istringstream in("{\"t\":0,\"state\":\"poweredOn\"}\n" + c.line + "\n");
        CaptureReader reader(in, "d.jsonl");
        CaptureEvent event;
        ASSERT_TRUE(reader.next(event));
        ASSERT_TRUE(reader.next(event)) << c.line;
        // Gives null when the event is of another kind, which the next check turns into a failure
        // before the pointer is used.
        const auto* location = std::get_if<Location>(&event.what);
        ASSERT_NE(location, nullptr) << c.line;
        // Compared exactly and not within a tolerance, because an error in the last bit is just
        // what this test looks for.
        EXPECT_EQ(location->coordinate.latitude, c.lat) << c.line;
        EXPECT_EQ(location->coordinate.longitude, c.lng) << c.line;
    }
}

// Input that is hostile to a parser in size or depth must end in a short message: no exhausted
// stack, and no huge value copied into the error text.
TEST(CaptureReader, DeepLongAndHugeLinesStopWithAShortError) {
    // Deep, yet within the line limit.
    const std::string deep(30000, '[');
    std::string deepObjects;
    // Each round adds 5 bytes and one level, so 25000 bytes hold 5000 nested objects. This shows
    // that objects count towards the depth just as arrays do.
    for (int i = 0; i < 5000; ++i) deepObjects += R"({"a":)";
    const std::string bigState =
        std::string(R"({"t":0,"state":")") + std::string(1000, 'x') + "\"}";
    // The object itself is the first level, so 64 brackets inside it make 65 and are refused,
    // while the 63 tried after the loop make 64 and pass. Quoted text is cut after 80 characters
    // and ends in an ellipsis. For a value the opening quote is one of the 80, which leaves 79 x;
    // for a key the quotes are added outside, which leaves 80 k.
    const struct {
        std::string capture;
        std::string error;
    } cases[] = {
        {deep + std::string(30000, ']'), "d.jsonl:1: nested deeper than 64 levels"},
        {R"({"t":0,"state":)" + deep, "d.jsonl:1: nested deeper than 64 levels"},
        {R"({"start":)" + deep, "d.jsonl:1: nested deeper than 64 levels"},
        {R"({"t":0,"state":)" + std::string(64, '[') + std::string(64, ']') + "}",
         "d.jsonl:1: nested deeper than 64 levels"},
        {R"({"t":0,"state":)" + deepObjects, "d.jsonl:1: nested deeper than 64 levels"},
        {bigState,
         "d.jsonl:1: \"state\" must be one of \"unknown\", \"resetting\", "
         "\"unsupported\", \"unauthorized\", \"poweredOff\", \"poweredOn\", not \"" +
             std::string(79, 'x') + "…"},
        {"{\"t\":0,\"" + std::string(200, 'k') + "\":1}",
         "d.jsonl:1: unknown key \"" + std::string(80, 'k') + "…\""},
        {"{\"t\":0,\"state\":\"poweredOn\"}\n{\"t\":1,\"state\":\"" +
             std::string(CaptureReader::maxLineBytes, 'x') + "\"}\n",
         "d.jsonl:2: longer than 65536 bytes"},
        {std::string(10 * CaptureReader::maxLineBytes, ' '), "d.jsonl:1: longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        // The captures run to hundreds of kilobytes, so only their beginning goes into the trace.
        SCOPED_TRACE(c.capture.substr(0, 60));
        EXPECT_EQ(readError(c.capture), c.error);
    }
    // Nesting within the limit is read (and found to be of the wrong kind).
    EXPECT_NE(readError(R"({"t":0,"state":)" + std::string(63, '[') + std::string(63, ']') + "}")
                  .find("\"state\" must be one of"),
              std::string::npos);
}

// Writes events of every kind and reads them back. Two pieces of the text are compared as well,
// since a reader and a writer that were wrong in the same way would still agree with each other.
TEST(CaptureWriter, WritesWhatTheReaderReadsBack) {
    // Midnight UTC and a quarter second at 90 minutes behind gives 22:30:00.25 on the day before,
    // so the date, the fraction and a negative offset that is not a whole hour are all put to use.
    const CaptureStart start{sys_days(2026y / 5 / 1) + 0h + 250ms, -90min};
    const std::vector<CaptureEvent> events{
        {0us, 2, State::unknown},
        {1us, 3, State::poweredOn},
        {1500000us, 4, at(24.123456, 121.654321, 25.5)},
        {1600000us, 5, CaptureAdvertisement{{{ServiceUUID(0xFF02), test::hex("01 02 03")}}, -128}},
        {1600000us, 6,
         CaptureAdvertisement{{{ServiceUUID(0xFF01), {}}, {ServiceUUID(0xFF08), test::hex("0a")}},
                              5}},
        {1700000us, 7,
         CaptureAdvertisement{
             {{ServiceUUID(0xFF03), test::hex("01")}},
             -60,
             SenderAddress{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}, SenderAddress::Type::random}}},
        {1800000us, 8,
         CaptureAdvertisement{{{ServiceUUID(0xFF03), test::hex("02")}},
                              -61,
                              SenderAddress{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}, std::nullopt}}},
        {7200000000us, 9, at(0, 0, -1)},
    };
    std::ostringstream out;
    CaptureWriter writer(out);
    // Comes before any event, as the reader accepts a start only on the first line.
    writer.start(start);
    for (const auto& event : events) {
        // Picks the writer's method by the kind of event. The choice must be made with if
        // constexpr, because the lambda is compiled once for each kind and the calls for the other
        // kinds would not compile.
        std::visit(
            [&](const auto& what) {
                using T = std::decay_t<decltype(what)>;
                if constexpr (std::is_same_v<T, State>) writer.state(event.t, what);
                if constexpr (std::is_same_v<T, Location>) writer.location(event.t, what);
                if constexpr (std::is_same_v<T, CaptureAdvertisement>)
                    writer.advertisement(event.t, what);
            },
            event.what);
    }
    // The inner find gives the end of the first line and the outer one the end of the second, so
    // this compares the first two lines without the last line end.
    EXPECT_EQ(out.str().substr(0, out.str().find('\n', out.str().find('\n') + 1)),
              "{\"start\":\"2026-04-30T22:30:00.25-01:30\"}\n{\"t\":0.0,\"state\":\"unknown\"}");
    // When the type of the address is unknown the key addressType is left out, and reading gives
    // back an address without a type.
    EXPECT_NE(out.str().find("{\"t\":1.7,\"uuid\":\"FF03\",\"data\":\"01\",\"rssi\":-60,"
                             "\"address\":\"00:1A:7D:DA:71:13\",\"addressType\":\"random\"}\n"
                             "{\"t\":1.8,\"uuid\":\"FF03\",\"data\":\"02\",\"rssi\":-61,"
                             "\"address\":\"00:1A:7D:DA:71:13\"}\n"),
              std::string::npos)
        << out.str();
    std::istringstream in(out.str());
    CaptureReader reader(in, "w.jsonl");
    EXPECT_EQ(reader.start(), start);
    // Comparing whole events covers time, line number and contents, so nothing may be lost or
    // rounded on the way through text.
    EXPECT_EQ(readAll(reader), events);
}

// Five forms that are accepted and six that are not. Small t and z are allowed, but an offset is
// required and must have its colon, and nothing may follow it.
TEST(CaptureStart, ParsesTheDateTimeForms) {
    const auto base = sys_days(2026y / 5 / 1) + 0h;
    // Digits beyond microseconds are dropped and not rounded: .1234567 gives 123456, where
    // rounding would give 123457. 23:00:00.5 at an offset of -01:00 falls on the next day in UTC,
    // half a second past midnight. Hour 24, a dot without digits and a year of two digits are
    // refused.
    const struct {
        const char* text;
        std::optional<system_clock::time_point> time;
    } cases[] = {
        {"2026-05-01T08:00:00+08:00", base},
        {"2026-05-01T00:00:00Z", base},
        {"2026-05-01t00:00:00z", base},
        {"2026-04-30T23:00:00.5-01:00", base + 500ms},
        {"2026-05-01T00:00:00.1234567Z", base + 123456us},
        {"2026-05-01T00:00:00", std::nullopt},
        {"2026-05-01T24:00:00Z", std::nullopt},
        {"2026-05-01T00:00:00.Z", std::nullopt},
        {"2026-05-01T00:00:00+0800", std::nullopt},
        {"2026-05-01T00:00:00Z ", std::nullopt},
        {"26-05-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto start = CaptureStart::parse(c.text);
        // Only the time is compared here, so different spellings of the same moment can share one
        // expected value.
        EXPECT_EQ(start ? std::optional(start->time) : std::nullopt, c.time);
    }
}

}  // namespace
}  // namespace vellble
