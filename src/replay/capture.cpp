#include "vellble/replay/capture.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <vector>

#include "../common/simdjson_fields.hpp"
#include "vellble/common/rfc3339.hpp"
#include "vellble/common/strict_json.hpp"
#include "vellble/common/utf8.hpp"

namespace vellble {

namespace {

using namespace std::chrono;
using Json = nlohmann::json;

constexpr std::array<Central::State, 6> kStates{
    Central::State::unknown,      Central::State::resetting,  Central::State::unsupported,
    Central::State::unauthorized, Central::State::poweredOff, Central::State::poweredOn};

// Later times would not fit the replay's clock; a drive is hours, not years.
constexpr double kLatestT = 100.0 * 365 * 24 * 3600;
constexpr int kEarliestStartYear = 1970;
constexpr int kLatestStartYear = 2100;

// An error quotes at most this many characters of the offending value: enough
// to recognise it, and a huge value never makes a huge message.
constexpr std::size_t kExcerptChars = 80;
// The parser's own words about a syntax error, which may quote a token.
constexpr std::size_t kParserMessageChars = 160;
// Bytes read from the stream at a time.
constexpr std::size_t kChunkBytes = 64 * 1024;
// Bytes after a line that the fast reader may read (simdjson's padding).
constexpr std::size_t kPaddingBytes = simdjson::SIMDJSON_PADDING;

// The text cut after `limit` characters (code points), then "…".
std::string bounded(std::string_view text, std::size_t limit = kExcerptChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == limit) return std::string(text.substr(0, i)) + "…";
    }
    return std::string(text);
}

// The value as JSON text for an error message, bounded. Values read here nest
// at most CaptureReader::maxDepth deep, so writing them out stays shallow.
std::string jsonText(const Json& value) {
    return bounded(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A number as JSON writes it: the shortest text that reads back the same, with
// ".0" on whole numbers ("25.0", "1e+20"); "null" for what JSON cannot hold.
std::string numberText(double value) {
    if (!std::isfinite(value)) return "null";
    std::array<char, 64> buffer{};
    const char* end =
        nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

// The writer's pieces of text, each put at `out` (with room enough) and
// returning the end.

// Seconds of whole microseconds, exactly and in the fewest digits that read
// back to the same microsecond, with ".0" on whole seconds: "104.122757",
// "2.5", "2.0", "0.000001". At most 22 characters.
char* putSeconds(char* out, std::chrono::microseconds t) {
    const std::int64_t micros = t.count();
    if (micros < 0) *out++ = '-';
    const std::uint64_t magnitude =
        micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
    out = std::to_chars(out, out + 20, magnitude / 1'000'000).ptr;
    *out++ = '.';
    auto fraction = static_cast<std::uint32_t>(magnitude % 1'000'000);
    int width = 6;
    while (width > 1 && fraction % 10 == 0) {
        fraction /= 10;
        --width;
    }
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return out + width;
}

std::string secondsText(std::chrono::microseconds t) {
    std::array<char, 32> text{};
    return std::string(text.data(), putSeconds(text.data(), t));
}

char* putHex(char* out, ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const std::uint8_t b : bytes) {
        *out++ = kDigits[b >> 4];
        *out++ = kDigits[b & 0x0F];
    }
    return out;
}

char* putUuid(char* out, ServiceUUID uuid) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4) *out++ = kDigits[(uuid.value() >> shift) & 0x0F];
    return out;
}

template <std::size_t N>
char* putText(char* out, const char (&text)[N]) {
    std::memcpy(out, text, N - 1);
    return out + N - 1;
}

char* putText(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

std::optional<Central::State> centralStateFromDescription(std::string_view text) {
    for (const auto state : kStates)
        if (description(state) == text) return state;
    return std::nullopt;
}

std::optional<CaptureStart> CaptureStart::parse(std::string_view text) {
    const auto parsed = parseRfc3339(text);
    if (!parsed) return std::nullopt;
    // The clock counts nanoseconds in 64 bits (up to the year 2262), and a
    // capture may run for kLatestT after its start.
    const int written = static_cast<int>(year_month_day(floor<days>(parsed->local())).year());
    if (written < kEarliestStartYear || written > kLatestStartYear) return std::nullopt;
    return CaptureStart{time_point_cast<system_clock::duration>(parsed->time), parsed->utcOffset};
}

std::string CaptureStart::text() const {
    return formatRfc3339(time_point_cast<microseconds>(time), utcOffset);
}

CaptureError::CaptureError(const std::string& file, std::size_t line, const std::string& problem)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + problem),
      file_(file),
      line_(line),
      problem_(problem) {}

// Reads the common well-formed timed lines straight from their text with
// simdjson's On-Demand parser, into the event's own storage. It takes a line only
// when it is sure the strict reader would read the same from it; anything else
// (unknown, repeated or escaped keys, other kinds of numbers, values out of
// range, syntax errors) is left to the strict reader, which names the problem.
class CaptureReader::Fast {
  public:
    Fast() {
        if (parser_.allocate(maxLineBytes + 1, maxDepth) != simdjson::SUCCESS)
            throw std::bad_alloc();
    }

    bool read(std::string_view line, std::size_t capacity, std::chrono::microseconds lastT,
              CaptureEvent& event);

  private:
    // The two lines a drive is made of, in exactly the form CaptureWriter writes
    // them: a location with its speed, an advertisement for one identifier. Read
    // by hand without the parser; false for anything else.
    bool plain(std::string_view line, std::chrono::microseconds lastT, CaptureEvent& event);

    using Map = std::map<ServiceUUID, Bytes>;
    using Node = Map::node_type;

    enum Key : unsigned {
        kT = 1,
        kState = 2,
        kLat = 4,
        kLng = 8,
        kSpeed = 16,
        kUuid = 32,
        kData = 64,
        kServices = 128,
        kRssi = 256
    };

    // The key's bit; 0 for a key that is none of these.
    static unsigned keyBit(std::string_view key) {
        switch (key.size()) {
            case 1:
                return key[0] == 't' ? unsigned{kT} : 0U;
            case 3:
                if (std::memcmp(key.data(), "lat", 3) == 0) return kLat;
                if (std::memcmp(key.data(), "lng", 3) == 0) return kLng;
                return 0;
            case 4:
                if (std::memcmp(key.data(), "uuid", 4) == 0) return kUuid;
                if (std::memcmp(key.data(), "data", 4) == 0) return kData;
                if (std::memcmp(key.data(), "rssi", 4) == 0) return kRssi;
                return 0;
            case 5:
                if (std::memcmp(key.data(), "state", 5) == 0) return kState;
                if (std::memcmp(key.data(), "speed", 5) == 0) return kSpeed;
                return 0;
            case 8:
                return std::memcmp(key.data(), "services", 8) == 0 ? unsigned{kServices} : 0U;
        }
        return 0;
    }

    // A map node to fill, from the spare ones when there are any.
    Node node() {
        if (spare_.empty()) {
            Map one;
            one.emplace(ServiceUUID{}, Bytes{});
            return one.extract(one.begin());
        }
        Node n = std::move(spare_.back());
        spare_.pop_back();
        return n;
    }

    simdjson::ondemand::parser parser_;
    std::vector<Node> spare_;
};

namespace {

namespace od = simdjson::ondemand;

using simdjson_fields::plainKey;

// A number as the strict reader reads it into a double: integers converted,
// fractions and exponents correctly rounded. Minus zero is left to the strict
// reader, which reads "-0" as the integer 0.
bool numberOf(od::value& value, double& out) {
    return simdjson_fields::numberOf(value, out) && std::isfinite(out);
}

bool inRange(double value, double low, double high) {
    return value >= low && value <= high;
}

}  // namespace

namespace {

// A cursor over a line in the writer's own form: its fixed texts, its plain
// numbers and its hexadecimal strings. Every read is false for anything else.
class PlainCursor {
  public:
    explicit PlainCursor(std::string_view text) : text_(text) {}

    // A fixed text; its length known here, the comparison is a few loads.
    template <std::size_t N>
    bool literal(const char (&expected)[N]) {
        constexpr std::size_t length = N - 1;
        if (text_.size() - pos_ < length || std::memcmp(text_.data() + pos_, expected, length) != 0)
            return false;
        pos_ += length;
        return true;
    }
    bool atEnd() const { return pos_ == text_.size(); }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?, read as the strict reader reads it into a
    // double: an integer (of at most 15 digits, exact in a double) converted, a
    // fraction correctly rounded. Exponents and minus zero are not plain.
    bool number(double& out) {
        const std::size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative) ++pos_;
        const std::size_t whole = pos_;
        // The digits as one integer; it wraps past 19 digits, but is used only
        // for at most 15.
        std::uint64_t digits = 0;
        const auto digitsWhile = [&] {
            while (isDigit(peek()))
                digits = digits * 10 + static_cast<unsigned>(text_[pos_++] - '0');
        };
        if (peek() == '0')
            ++pos_;
        else if (isDigit(peek()))
            digitsWhile();
        else
            return false;
        const std::size_t wholeDigits = pos_ - whole;
        std::size_t fractionDigits = 0;
        if (peek() == '.') {
            ++pos_;
            const std::size_t fraction = pos_;
            digitsWhile();
            fractionDigits = pos_ - fraction;
            if (fractionDigits == 0) return false;
        }
        if (peek() == 'e' || peek() == 'E') return false;
        if (wholeDigits + fractionDigits > 15) {
            if (fractionDigits == 0) return false;
            const auto [end, error] =
                std::from_chars(text_.data() + start, text_.data() + pos_, out);
            return error == std::errc() && end == text_.data() + pos_ && std::isfinite(out) &&
                   !(out == 0 && std::signbit(out));
        }
        const auto value = static_cast<std::int64_t>(digits);
        if (fractionDigits == 0) {
            out = static_cast<double>(negative ? -value : value);
            return true;
        }
        // The digits (below 2^53) and a power of ten (at most 10^15) are both
        // exact, so their quotient is the number correctly rounded, as any
        // correct reader reads it.
        if (value == 0 && negative) return false;
        const double quotient = static_cast<double>(value) / kPowersOfTen[fractionDigits];
        out = negative ? -quotient : quotient;
        return true;
    }

    // -?(0|[1-9][0-9]{0,2}), minus zero excepted.
    bool smallInteger(std::int64_t& out) {
        const bool negative = peek() == '-';
        if (negative) ++pos_;
        const std::size_t start = pos_;
        while (isDigit(peek()) && pos_ - start < 4) ++pos_;
        const std::size_t count = pos_ - start;
        if (count == 0 || count > 3 || (text_[start] == '0' && (count > 1 || negative)) ||
            peek() == '.' || peek() == 'e' || peek() == 'E')
            return false;
        std::int64_t value = 0;
        for (std::size_t i = start; i < pos_; ++i) value = value * 10 + (text_[i] - '0');
        out = negative ? -value : value;
        return true;
    }

    // The text up to the closing quote, which is passed. The caller checks the
    // text's characters (an escape or any other byte is no plain value).
    bool quoted(std::string_view& out) {
        const void* found = std::memchr(text_.data() + pos_, '"', text_.size() - pos_);
        if (found == nullptr) return false;
        const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
        out = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return true;
    }

  private:
    static constexpr std::array<double, 16> kPowersOfTen{
        1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

bool CaptureReader::Fast::plain(std::string_view line, std::chrono::microseconds lastT,
                                CaptureEvent& event) {
    PlainCursor cursor(line);
    double t = 0;
    if (!cursor.literal(R"({"t":)") || !cursor.number(t) || !inRange(t, 0, kLatestT)) return false;
    const std::chrono::microseconds at(std::llround(t * 1e6));
    if (at < lastT) return false;
    if (cursor.literal(R"(,"lat":)")) {
        Location location;
        double speed = 0;
        if (!cursor.number(location.coordinate.latitude) ||
            !inRange(location.coordinate.latitude, -90, 90) || !cursor.literal(R"(,"lng":)") ||
            !cursor.number(location.coordinate.longitude) ||
            !inRange(location.coordinate.longitude, -180, 180) || !cursor.literal(R"(,"speed":)") ||
            !cursor.number(speed) || !inRange(speed, -1e6, 1e6) || !cursor.literal("}") ||
            !cursor.atEnd())
            return false;
        location.speed = speed;
        // The service data's nodes are kept for the advertisements that follow.
        if (auto* advertisement = std::get_if<CaptureAdvertisement>(&event.what))
            while (!advertisement->serviceData.empty())
                spare_.push_back(
                    advertisement->serviceData.extract(advertisement->serviceData.begin()));
        event.what = location;
        event.t = at;
        return true;
    }
    std::string_view uuid, data;
    std::int64_t rssi = 0;
    if (!cursor.literal(R"(,"uuid":")") || !cursor.quoted(uuid) ||
        !cursor.literal(R"(,"data":")") || !cursor.quoted(data) || !cursor.literal(R"(,"rssi":)") ||
        !cursor.smallInteger(rssi) || rssi < -128 || rssi > 127 || !cursor.literal("}") ||
        !cursor.atEnd())
        return false;
    const auto id = ServiceUUID::fromString(uuid);
    if (!id || data.size() % 2 != 0) return false;

    auto* advertisement = std::get_if<CaptureAdvertisement>(&event.what);
    if (!advertisement) advertisement = &event.what.emplace<CaptureAdvertisement>();
    auto& services = advertisement->serviceData;
    if (services.size() != 1 || services.begin()->first != *id) {
        while (!services.empty()) spare_.push_back(services.extract(services.begin()));
        Node n = node();
        n.key() = *id;
        services.insert(std::move(n));
    }
    if (!hexInto(data, services.begin()->second)) return false;
    advertisement->rssi = rssi;
    advertisement->address.reset();
    event.t = at;
    return true;
}

bool CaptureReader::Fast::read(std::string_view line, std::size_t capacity,
                               std::chrono::microseconds lastT, CaptureEvent& event) {
    if (plain(line, lastT, event)) return true;
    od::document document;
    if (parser_.iterate(simdjson::padded_string_view(line.data(), line.size(), capacity))
            .get(document) != simdjson::SUCCESS)
        return false;
    od::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) return false;

    // The nodes of the event's service data become spare ones to fill again.
    auto* advertisement = std::get_if<CaptureAdvertisement>(&event.what);
    if (advertisement)
        while (!advertisement->serviceData.empty())
            spare_.push_back(
                advertisement->serviceData.extract(advertisement->serviceData.begin()));
    Map services;
    Node single = node();
    bool singleHasId = false;
    const auto keep = [&](Node&& n) { spare_.push_back(std::move(n)); };

    unsigned seen = 0;
    double t = 0, lat = 0, lng = 0, speed = -1;
    std::int64_t rssi = 0;
    Central::State state{};
    const auto finish = [&](bool ok) {
        if (single) keep(std::move(single));
        while (!services.empty()) keep(services.extract(services.begin()));
        return ok;
    };

    for (auto result : object) {
        od::field field;
        if (std::move(result).get(field) != simdjson::SUCCESS) return finish(false);
        const auto key = plainKey(field.key());
        if (!key) return finish(false);
        od::value value = field.value();
        const unsigned bit = keyBit(*key);
        std::string_view text;
        if (bit == kT) {
            if (!numberOf(value, t)) return finish(false);
        } else if (bit == kState) {
            if (value.get_string().get(text) != simdjson::SUCCESS) return finish(false);
            const auto found = centralStateFromDescription(text);
            if (!found) return finish(false);
            state = *found;
        } else if (bit == kLat) {
            if (!numberOf(value, lat) || !inRange(lat, -90, 90)) return finish(false);
        } else if (bit == kLng) {
            if (!numberOf(value, lng) || !inRange(lng, -180, 180)) return finish(false);
        } else if (bit == kSpeed) {
            if (!numberOf(value, speed) || !inRange(speed, -1e6, 1e6)) return finish(false);
        } else if (bit == kUuid) {
            if (value.get_string().get(text) != simdjson::SUCCESS) return finish(false);
            const auto id = ServiceUUID::fromString(text);
            if (!id) return finish(false);
            single.key() = *id;
            singleHasId = true;
        } else if (bit == kData) {
            if (value.get_string().get(text) != simdjson::SUCCESS ||
                !hexInto(text, single.mapped()))
                return finish(false);
        } else if (bit == kRssi) {
            od::number number;
            if (value.get_number().get(number) != simdjson::SUCCESS ||
                number.get_number_type() != od::number_type::signed_integer ||
                number.get_int64() < -128 || number.get_int64() > 127)
                return finish(false);
            rssi = number.get_int64();
        } else if (bit == kServices) {
            od::object list;
            if (value.get_object().get(list) != simdjson::SUCCESS) return finish(false);
            for (auto entry : list) {
                od::field item;
                if (std::move(entry).get(item) != simdjson::SUCCESS) return finish(false);
                const auto name = plainKey(item.key());
                const auto id = name ? ServiceUUID::fromString(*name) : std::nullopt;
                if (!id) return finish(false);
                Node n = node();
                n.key() = *id;
                if (item.value().get_string().get(text) != simdjson::SUCCESS ||
                    !hexInto(text, n.mapped())) {
                    keep(std::move(n));
                    return finish(false);
                }
                auto inserted = services.insert(std::move(n));
                if (!inserted.inserted) {
                    keep(std::move(inserted.node));
                    return finish(false);
                }
            }
            if (services.empty()) return finish(false);
        } else {
            return finish(false);
        }
        if (seen & bit) return finish(false);
        seen |= bit;
    }
    // Nothing may follow the object.
    if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) return finish(false);

    // Exactly one kind of line, with its keys and no others.
    if (!(seen & kT) || !inRange(t, 0, kLatestT)) return finish(false);
    const std::chrono::microseconds at(std::llround(t * 1e6));
    if (at < lastT) return finish(false);
    const unsigned rest = seen & ~unsigned{kT};
    if (rest == kState) {
        event.what = state;
    } else if (rest == (kLat | kLng) || rest == (kLat | kLng | kSpeed)) {
        Location location;
        location.coordinate.latitude = lat;
        location.coordinate.longitude = lng;
        if (rest & kSpeed) location.speed = speed;
        event.what = location;
    } else if (rest == (kUuid | kData | kRssi) || rest == (kServices | kRssi)) {
        if (rest & kUuid && !singleHasId) return finish(false);
        if (!advertisement) advertisement = &event.what.emplace<CaptureAdvertisement>();
        if (rest & kUuid) {
            advertisement->serviceData.insert(std::move(single));
        } else {
            while (!services.empty())
                advertisement->serviceData.insert(services.extract(services.begin()));
        }
        advertisement->rssi = rssi;
        advertisement->address.reset();
    } else {
        return finish(false);
    }
    event.t = at;
    return finish(true);
}

CaptureReader::CaptureReader(std::istream& in, std::string name)
    : in_(in), name_(std::move(name)), fast_(std::make_unique<Fast>()) {
    const auto first = readLine();
    if (!first || isCutOff(*first)) return;
    const Json object = parseObject(*first);
    if (!object.contains("start")) {
        pending_ = parseTimed(object);
        return;
    }
    for (const auto& [key, value] : object.items())
        if (key != "start")
            fail("the start line holds only \"start\", not also \"" + bounded(key) + "\"");
    const auto& value = object["start"];
    start_ = value.is_string() ? CaptureStart::parse(value.get<std::string>()) : std::nullopt;
    if (!start_)
        fail(
            "\"start\" must be a date and time from 1970 to 2100 with a UTC offset, such as "
            "\"2026-05-01T08:00:00+08:00\", not " +
            jsonText(value));
}

CaptureReader::~CaptureReader() = default;

bool CaptureReader::fill() {
    // The unread bytes move to the front, and one more chunk is read after them.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (eof_) return false;
    if (buffer_.size() < end_ + kChunkBytes + kPaddingBytes)
        buffer_.resize(end_ + kChunkBytes + kPaddingBytes);
    // What the stream has at hand, up to a chunk, and at least one byte: a
    // pipe's writer may send a line at a time, and the lines that came must not
    // wait for a whole chunk. (A file's stream has the rest of the file at hand.)
    char* const into = buffer_.data() + end_;
    constexpr auto chunk = static_cast<std::streamsize>(kChunkBytes);
    std::streamsize got = 0;
    std::streamsize ready = in_.rdbuf() ? in_.rdbuf()->in_avail() : 0;
    if (ready <= 0) {
        in_.read(into, 1);
        got = in_.gcount();
        ready = got == 1 ? in_.rdbuf()->in_avail() : 0;
    }
    if (ready > 0) {
        in_.read(into + got, std::min(ready, chunk - got));
        got += in_.gcount();
    }
    const auto count = static_cast<std::size_t>(got);
    if (in_.bad()) throw CaptureError(name_, lineNumber_ + 1, "cannot be read");
    if (in_.eof()) {
        // A short read sets failbit too; the stream is left as a line reader
        // leaves it at the end (eofbit only).
        eof_ = true;
        in_.clear(std::ios::eofbit);
    }
    end_ += count;
    return count > 0;
}

std::optional<std::string_view> CaptureReader::readLine() {
    std::size_t scanned = 0;  // bytes after begin_ known to hold no line end
    for (;;) {
        const char* from = buffer_.data() + begin_;
        const std::size_t unscanned = end_ - begin_ - scanned;
        const auto* found =
            unscanned == 0 ? nullptr
                           : static_cast<const char*>(std::memchr(from + scanned, '\n', unscanned));
        std::size_t length = 0;
        bool complete = false;
        if (found) {
            length = static_cast<std::size_t>(found - from);
            complete = true;
        } else {
            scanned = end_ - begin_;
            if (scanned <= maxLineBytes && fill()) continue;
            if (scanned == 0) return std::nullopt;
            length = scanned;
        }
        ++lineNumber_;
        if (length > maxLineBytes) fail("longer than " + std::to_string(maxLineBytes) + " bytes");
        const std::string_view line(buffer_.data() + begin_, length);
        // A NUL byte is no text: the readers of the line's numbers would stop
        // at it and leave the rest of the line unread. A last line without its
        // line end is left to isCutOff(): a power cut can leave a recording
        // ending in zeros.
        if (const auto nul = line.find('\0'); complete && nul != std::string_view::npos)
            fail("holds a NUL byte at column " + std::to_string(nul + 1));
        begin_ += length + (complete ? 1 : 0);
        lineEnded_ = complete;
        return line;
    }
}

bool CaptureReader::isCutOff(std::string_view line) {
    // Only the last line can lack its line end; one that is still valid JSON was
    // written whole and is read as any other.
    if (lineEnded_ || Json::accept(line)) return false;
    cutLine_ = lineNumber_;
    return true;
}

void CaptureReader::fail(const std::string& problem) const {
    throw CaptureError(name_, lineNumber_, problem);
}

std::optional<CaptureEvent> CaptureReader::next() {
    CaptureEvent event;
    if (!next(event)) return std::nullopt;
    return event;
}

bool CaptureReader::next(CaptureEvent& event) {
    if (pending_) {
        event = std::move(*pending_);
        pending_.reset();
        return true;
    }
    const auto line = readLine();
    if (!line || isCutOff(*line)) return false;
    readTimed(*line, event);
    return true;
}

void CaptureReader::readTimed(std::string_view text, CaptureEvent& event) {
    // The line lies in buffer_, which has room after every line it holds.
    const std::size_t capacity =
        static_cast<std::size_t>(buffer_.data() + buffer_.size() - text.data());
    if (fast_->read(text, capacity, lastT_, event)) {
        event.line = lineNumber_;
        lastT_ = event.t;
        return;
    }
    event = parseTimed(parseObject(text));
}

Json CaptureReader::parseObject(std::string_view text) const {
    if (text.find_first_not_of(" \t\r") == std::string::npos) fail("empty line");

    // Repeated keys are errors: the JSON reader itself would keep the last one.
    strict_json::Parsed parsed;
    try {
        parsed = strict_json::parse(text, maxDepth);
    } catch (const strict_json::TooDeep& e) {
        fail(e.what());
    } catch (const Json::exception& e) {
        // A syntax error, or a number too large for a double ("number overflow
        // parsing '25e449'").
        std::string message = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 8: ...; last read:
        // '...'": the column and the reason are what matter, and the text read may be no valid
        // UTF-8.
        if (const auto end = message.find("] "); end != std::string::npos)
            message.erase(0, end + 2);
        if (const auto at = message.find("line 1, "); at != std::string::npos)
            message.erase(0, at + 8);
        if (const auto read = message.find("; last read:"); read != std::string::npos)
            message.erase(read);
        fail("not valid JSON: " + bounded(message, kParserMessageChars));
    }
    if (!parsed.value.is_object()) fail("expected a JSON object, not " + jsonText(parsed.value));
    if (parsed.repeatedKey) fail("\"" + bounded(*parsed.repeatedKey) + "\" appears twice");
    return std::move(parsed.value);
}

CaptureEvent CaptureReader::parseTimed(const Json& object) {
    static const std::set<std::string> known{"t",     "state",   "lat",        "lng",
                                             "speed", "uuid",    "data",       "services",
                                             "rssi",  "address", "addressType"};
    for (const auto& [key, value] : object.items()) {
        if (key == "start") fail("\"start\" is allowed only on the first line");
        if (!known.contains(key)) fail("unknown key \"" + bounded(key) + "\"");
    }

    // Exactly one kind of line.
    const bool isState = object.contains("state");
    const bool isLocation =
        object.contains("lat") || object.contains("lng") || object.contains("speed");
    const bool isAdvertisement = object.contains("uuid") || object.contains("data");
    const bool isServices = object.contains("services");
    const int kinds = int{isState} + int{isLocation} + int{isAdvertisement} + int{isServices};
    if (kinds == 0)
        fail(
            "nothing to replay: a line holds \"state\", \"lat\" and \"lng\", \"uuid\" and "
            "\"data\", or \"services\"");
    if (kinds > 1) {
        std::vector<std::string> found;
        if (isState) found.emplace_back("\"state\"");
        if (isLocation) found.emplace_back("a location");
        if (isAdvertisement) found.emplace_back("\"uuid\"/\"data\"");
        if (isServices) found.emplace_back("\"services\"");
        fail(found[0] + " and " + found[1] + " do not belong on one line");
    }
    for (const char* key : {"rssi", "address", "addressType"})
        if (object.contains(key) && !isAdvertisement && !isServices)
            fail(std::string("\"") + key + "\" belongs only on advertisement lines");
    if (object.contains("addressType") && !object.contains("address"))
        fail("\"addressType\" needs an \"address\"");

    CaptureEvent event;
    event.line = lineNumber_;

    if (!object.contains("t")) fail("missing \"t\"");
    const auto& t = object["t"];
    if (!t.is_number()) fail("\"t\" must be a number of seconds, not " + jsonText(t));
    const auto seconds = strict_json::numberIn(t, 0, kLatestT);
    if (!seconds)
        fail("\"t\" must be from 0 to " + numberText(kLatestT) + " seconds, not " + jsonText(t));
    event.t = microseconds(std::llround(*seconds * 1e6));
    if (event.t < lastT_)
        fail("\"t\" " + jsonText(t) + " is earlier than the line before (" + secondsText(lastT_) +
             ")");
    lastT_ = event.t;

    const auto require = [&](const char* key) -> const Json& {
        if (!object.contains(key)) fail(std::string("missing \"") + key + "\"");
        return object[key];
    };
    const auto number = [&](const char* key, double low, double high) {
        const Json& value = require(key);
        const auto read = strict_json::numberIn(value, low, high);
        if (!read)
            fail(std::string("\"") + key + "\" must be a number from " + numberText(low) + " to " +
                 numberText(high) + ", not " + jsonText(value));
        return *read;
    };
    const auto hexData = [&](const Json& value, const std::string& what) {
        const auto bytes = value.is_string() ? fromHex(value.get<std::string>()) : std::nullopt;
        if (!bytes)
            fail(what + " must be hexadecimal text with two digits per byte, not " +
                 jsonText(value));
        return *bytes;
    };
    const auto uuid = [&](const std::string& text, const std::string& what) {
        const auto id = ServiceUUID::fromString(text);
        if (!id)
            fail(what + " must be a 16-bit service identifier (four hexadecimal digits), not \"" +
                 bounded(text) + "\"");
        return *id;
    };

    if (isState) {
        const Json& value = object["state"];
        const auto state = value.is_string() ? centralStateFromDescription(value.get<std::string>())
                                             : std::nullopt;
        if (!state)
            fail(
                "\"state\" must be one of \"unknown\", \"resetting\", \"unsupported\", "
                "\"unauthorized\", "
                "\"poweredOff\", \"poweredOn\", not " +
                jsonText(value));
        event.what = *state;
        return event;
    }
    if (isLocation) {
        Location location;
        location.coordinate.latitude = number("lat", -90, 90);
        location.coordinate.longitude = number("lng", -180, 180);
        if (object.contains("speed")) location.speed = number("speed", -1e6, 1e6);
        event.what = location;
        return event;
    }

    CaptureAdvertisement advertisement;
    if (isAdvertisement) {
        const Json& id = require("uuid");
        if (!id.is_string())
            fail("\"uuid\" must be a 16-bit service identifier (four hexadecimal digits), not " +
                 jsonText(id));
        advertisement.serviceData.emplace(uuid(id.get<std::string>(), "\"uuid\""),
                                          hexData(require("data"), "\"data\""));
    } else {
        const Json& services = object["services"];
        if (!services.is_object() || services.empty())
            fail(
                "\"services\" must be an object of service identifiers and hexadecimal data, not " +
                jsonText(services));
        for (const auto& [key, value] : services.items()) {
            const auto id = uuid(key, "a key of \"services\"");
            if (!advertisement.serviceData
                     .emplace(id, hexData(value, "\"services\" " + bounded(key)))
                     .second)
                fail("\"services\" holds " + id.uuidString() + " twice");
        }
    }
    const Json& rssi = require("rssi");
    const auto dBm = strict_json::integerIn(rssi, -128, 127);
    if (!dBm)
        fail("\"rssi\" must be a whole number of dBm from -128 to 127, not " + jsonText(rssi));
    advertisement.rssi = *dBm;
    if (object.contains("address")) {
        const Json& address = object["address"];
        advertisement.address =
            address.is_string() ? SenderAddress::parse(address.get<std::string>()) : std::nullopt;
        if (!advertisement.address)
            fail("\"address\" must be a device address such as \"AA:BB:CC:DD:EE:FF\", not " +
                 jsonText(address));
        if (object.contains("addressType")) {
            const Json& type = object["addressType"];
            advertisement.address->type = type.is_string()
                                              ? SenderAddress::typeFromName(type.get<std::string>())
                                              : std::nullopt;
            if (!advertisement.address->type)
                fail("\"addressType\" must be \"public\" or \"random\", not " + jsonText(type));
        }
    }
    event.what = std::move(advertisement);
    return event;
}

void CaptureWriter::start(const CaptureStart& start) {
    out_ << R"({"start":")" << start.text() << "\"}\n";
}

void CaptureWriter::state(std::chrono::microseconds t, Central::State state) {
    out_ << R"({"t":)" << secondsText(t) << R"(,"state":")" << description(state) << "\"}\n";
}

void CaptureWriter::location(std::chrono::microseconds t, const Location& location) {
    out_ << R"({"t":)" << secondsText(t) << R"(,"lat":)" << numberText(location.coordinate.latitude)
         << R"(,"lng":)" << numberText(location.coordinate.longitude) << R"(,"speed":)"
         << numberText(location.speed) << "}\n";
}

void CaptureWriter::advertisement(std::chrono::microseconds t,
                                  const CaptureAdvertisement& advertisement) {
    // Put together in one buffer and written whole: an import writes millions.
    // The fixed text and the numbers (a time of up to 21 characters, a signal
    // strength of up to 20) take at most 96 bytes, each identifier 12 more
    // besides its data.
    std::size_t room = 96 + 48;  // and the address with its type
    for (const auto& [uuid, data] : advertisement.serviceData) room += 12 + 2 * data.size();
    if (line_.size() < room) line_.resize(room);
    char* const begin = line_.data();
    char* out = putSeconds(putText(begin, R"({"t":)"), t);
    if (advertisement.serviceData.size() == 1) {
        const auto& [uuid, data] = *advertisement.serviceData.begin();
        out = putUuid(putText(out, R"(,"uuid":")"), uuid);
        out = putHex(putText(out, R"(","data":")"), data);
        *out++ = '"';
    } else {
        out = putText(out, R"(,"services":{)");
        bool first = true;
        for (const auto& [uuid, data] : advertisement.serviceData) {
            if (!first) *out++ = ',';
            *out++ = '"';
            out = putHex(putText(putUuid(out, uuid), R"(":")"), data);
            *out++ = '"';
            first = false;
        }
        *out++ = '}';
    }
    out = putText(out, R"(,"rssi":)");
    out = std::to_chars(out, out + 20, advertisement.rssi).ptr;
    if (const auto& address = advertisement.address) {
        out = putText(out, R"(,"address":")");
        out = putText(out, address->text());
        *out++ = '"';
        if (address->type) {
            out = putText(out, R"(,"addressType":")");
            out = putText(out, SenderAddress::typeName(*address->type));
            *out++ = '"';
        }
    }
    out = putText(out, "}\n");
    out_.write(begin, out - begin);
}

}  // namespace vellble
