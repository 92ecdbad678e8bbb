/*
 * Collects what happens during a replayed drive and builds from it the JSON model of a report
 * page. A watcher puts itself between the scanner and its delegate and becomes the receiver's
 * observer; the capture's events reach it through played, and the pass reports through a sender
 * placed ahead of the next one. Rows are stored as they come, up to limits, past which things are
 * counted or thinned. model then joins these rows with the state kept for each unit, the reference
 * data and the images. Times are in seconds since the origin given to the constructor.
 */
#include "vellble/report/drive_report.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "thinned_series.hpp"
#include "vellble/ble/ble_manager.hpp"
#include "vellble/common/base64.hpp"
#include "vellble/common/bytes.hpp"
#include "vellble/decoder/tc_info.hpp"
#include "vellble/platform/image.hpp"
#include "vellble/present/host_records.hpp"
#include "vellble/present/scenes.hpp"
#include "vellble/receiver/hold_back_reasons.hpp"
#include "vellble/receiver/receiver_observer.hpp"
#include "vellble/refdata/entry.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/replay/summary_table.hpp"

namespace vellble {

namespace {

using namespace std::chrono;
using json = nlohmann::ordered_json;
using Rejection = VellBLE::ReceiverObserver::Rejection;
using HoldBack = VellBLE::ReceiverObserver::HoldBack;

// Seconds with millisecond precision, as the page shows them.
double seconds(microseconds t) {
    // Rounded to whole milliseconds first and then scaled: 1234567 µs is 1234.567 ms, rounds to
    // 1235 and gives 1.235.
    return std::round(static_cast<double>(t.count()) / 1e3) / 1e3;
}

// The short key of a rejection, stored in a row's "reason"; text gives the wording for readers.
// Without a default label a compiler can warn when a new enumerator has no case here.
std::string_view name(Rejection why) {
    switch (why) {
        case Rejection::undecodable:
            return "undecodable";
        case Rejection::invalidSignature:
            return "invalid-signature";
        case Rejection::unknownOrInactiveUnit:
            return "unknown-or-inactive";
        case Rejection::mixedFrames:
            return "mixed-frames";
    }
    return "";
}

std::string_view text(Rejection why) {
    switch (why) {
        case Rejection::undecodable:
            return "the message does not decode";
        case Rejection::invalidSignature:
            return "invalid signature";
        case Rejection::unknownOrInactiveUnit:
            return "unit unknown or not active";
        case Rejection::mixedFrames:
            return "mixed frames";
    }
    return "";
}

// The first 16 bytes of the SHA-256 digest of the key's modulus (its bytes,
// big-endian), in groups of four hexadecimal digits.
std::string fingerprint(const BigUInt& modulus) {
    const Bytes bytes = modulus.toBytes();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest returns 1 on success and sets size to the digest's length. On failure the
    // fingerprint is empty, so the digest buffer is not read before it has been filled.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        return "";
    // SHA-256 gives 32 bytes, of which 16 are used: 32 hexadecimal digits, so eight groups with
    // seven spaces between them.
    const std::string hex = toHex(ByteView(digest, std::min(size, 16u)));
    std::string text;
    for (std::size_t i = 0; i < hex.size(); i += 4) {
        if (i > 0) text += ' ';
        text.append(hex, i, 4);
    }
    return text;
}

// A unit's signal strength as drawn: the kept points, with a gap longer than
// `gap` (or than two slots of a thinned series) between two of them kept as a
// gap (a null point between).
struct Series {
    std::vector<double> t;
    std::vector<std::optional<double>> v;
};

struct Heard {};  // a signal-strength point carries nothing more
using SignalSeries = report::ThinnedSeries<Heard>;

// With a gap of 5 and points at 10 and 20, a null point goes in at 15, halfway, so that the line
// breaks there. A first point has none before it, and an empty series stays empty.
Series drawn(const SignalSeries& series, double gap) {
    Series out;
    // Kept points of neighbouring slots can be up to two slots apart.
    gap = std::max(gap, 2.5 * series.slotWidth());
    // The widened gap keeps thinning from looking like silence: with slots 4 s wide the gap
    // becomes 10 s, and points 8 s apart stay joined.
    const auto kept = series.points();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0 && kept[i].t - kept[i - 1].t > gap) {
            out.t.push_back((kept[i].t + kept[i - 1].t) / 2);
            out.v.push_back(std::nullopt);
        }
        out.t.push_back(kept[i].t);
        out.v.push_back(kept[i].value);
    }
    return out;
}

// A missing value becomes a JSON null and keeps its place, so the array stays in step with the
// times it is drawn against.
json toJson(const std::vector<std::optional<double>>& values) {
    json array = json::array();
    for (const auto& value : values) array.push_back(value ? json(*value) : json(nullptr));
    return array;
}

}  // namespace

std::string_view DriveReport::name(Outcome outcome) {
    switch (outcome) {
        case Outcome::delivered:
            return "delivered";
        case Outcome::heldBack:
            return "held-back";
        case Outcome::invalidSignature:
            return "invalid-signature";
        case Outcome::undecodable:
            return "undecodable";
        case Outcome::unknownOrInactive:
            return "unknown-or-inactive";
        case Outcome::silent:
            return "silent";
    }
    return "";
}

// Hears the receiver: the payloads the scanner hands it (passed on unchanged)
// and what became of each complete message; notes the capture's lines and the
// pass reports.
class DriveReport::Watcher final : public BLEManagerDelegate, public VellBLE::ReceiverObserver {
  public:
    using Marks = report::ThinnedSeries<std::string>;

    // What is collected of one unit. It is made when a callback first names the unit, which need
    // not be one of its own information frames, so heard can be 0 and firstHeard is the time of
    // that first mention.
    struct Unit {
        std::int64_t id = 0;
        double firstHeard = 0;
        std::uint64_t heard = 0;  // information frames
        std::uint64_t delivered = 0;
        std::uint64_t heldBack = 0;
        std::uint64_t invalidSignature = 0;
        std::uint64_t undecodable = 0;
        std::uint64_t unknownOrInactive = 0;
        std::uint64_t repeats = 0;
        std::uint64_t passReports = 0;
        SignalSeries rssi;
        std::optional<Location> strongestAt;  // the vehicle where it was heard strongest
        // Far below a real signal strength, so the first frame heard with a known location always
        // takes its place.
        double strongest = -1e9;
        // One pass report: t is when the unit was received, sent when the report came through.
        // Reports with the same sent belong to one pass, which is how unitsModel groups them.
        struct Pass {
            double t = 0;
            std::int64_t rssi = 0;
            double sent = 0;
        };
        std::vector<Pass> passes;  // the first ones, up to the limit
        // Its deliveries, hold-backs and rejections past the rows the report
        // keeps, thinned for the timeline (with their reason texts); made when
        // the first one comes.
        std::optional<Marks> laterDelivered, laterHeldBack, laterRejected;

        explicit Unit(std::size_t points) : rssi(points) {}
    };

    // The positions, by speed.
    using Track = report::ThinnedSeries<Location>;

    Watcher(Replay& drive, RunLoop::TimePoint origin, std::optional<CaptureStart> start,
            std::string capture, const Limits& limits)
        : drive_(drive),
          origin_(origin),
          start_(std::move(start)),
          capture_(std::move(capture)),
          limits_(limits),
          quiet_([](std::string_view) {}),
          track_(limits.trackPoints),
          adapterOff_(limits.adapterOff) {}

    // The scanner's present delegate must be read before it is replaced, or the watcher would hand
    // payloads on to itself. The watcher's own shared pointer is passed in because it does not
    // exist yet while the constructor runs.
    void attach(const std::shared_ptr<Watcher>& self) {
        next_ = drive_.wiring().scanner().delegate();
        drive_.wiring().scanner().setDelegate(self);
        drive_.receiver().setObserver(self);
    }

    // Puts back the delegate found by attach and leaves the receiver without an observer.
    void detach() {
        drive_.wiring().scanner().setDelegate(next_);
        drive_.receiver().setObserver({});
    }

    double now() const {
        return seconds(duration_cast<microseconds>(drive_.wiring().loop().now() - origin_));
    }

    // --- Heard ------------------------------------------------------------------

    void receive(ServiceUUID from, ByteView data, std::int64_t rssi) override {
        // Only a payload from which a unit can be read counts as heard; the others are just handed
        // on.
        if (const auto id = BLEDecoder::infoFrameUnit(data)) {
            Unit& unit = this->unit(*id);
            ++unit.heard;
            unit.rssi.add(now(), static_cast<double>(rssi));
            // The strength moves only together with a place. A frame at -60 before the first
            // location leaves it alone, so a later one at -70 with a location still gives the unit
            // a position.
            if (static_cast<double>(rssi) > unit.strongest && location_) {
                unit.strongest = static_cast<double>(rssi);
                unit.strongestAt = location_;
            }
        }
        // Handed on after it is noted, so that callbacks set off by this payload find the unit
        // already made and the frame counted.
        if (const auto next = next_.lock()) next->receive(from, data, rssi);
    }

    // --- What became of the messages ----------------------------------------------

    void rejected(ServiceUUID uuid, Rejection why, std::optional<std::int64_t> unitID,
                  const std::string& detail) override {
        json row;
        row["t"] = now();
        row["uuid"] = uuid.uuidString();
        // A set of mixed frames is not the doing of the unit its information
        // frame names: the row names no unit, and its detail says which it was.
        const bool mixed = why == Rejection::mixedFrames;
        row["unit"] = unitID && !mixed ? json(*unitID) : json(nullptr);
        row["reason"] = vellble::name(why);
        row["reasonText"] = text(why);
        row["detail"] =
            mixed ? "frames of two messages in set " + uuid.uuidString() +
                        (unitID ? ", the information frame of unit " + std::to_string(*unitID)
                                : std::string()) +
                        (detail.empty() ? std::string() : ": " + detail)
                  : detail;
        // The row is stored or counted before the unit is looked at, so a rejection that names no
        // unit still shows in the report.
        const bool kept = keep(rejected_, row, leftOut_.rejected);
        // Mixed frames stop here, so they neither make a unit nor change its counts; the last case
        // of the switch is there for completeness.
        if (!unitID || mixed) return;
        Unit& unit = this->unit(*unitID);
        // keep moves a stored row away, so its reason text may be read only when the row was left
        // out.
        if (!kept) mark(unit.laterRejected, row["reasonText"]);
        switch (why) {
            case Rejection::undecodable:
                ++unit.undecodable;
                break;
            case Rejection::invalidSignature:
                ++unit.invalidSignature;
                break;
            case Rejection::unknownOrInactiveUnit:
                ++unit.unknownOrInactive;
                break;
            case Rejection::mixedFrames:
                break;
        }
    }

    void repeated(const BLEDecoder::DecodeResult& message) override {
        // A repeat is only counted for its unit and leaves no row and no mark on the timeline.
        ++unit(message.tcInfo().bttcID()).repeats;
    }

    // Marked rows beside the held-back and rejected ones; a message held back for
    // it also has its held-back row.
    void implausible(const VellBLE::Result& candidate, VellBLE::Implausibility why,
                     double distance) override {
        json row;
        row["t"] = now();
        row["unit"] = candidate.result().tcInfo().bttcID();
        row["reason"] = VellBLE::implausibilityName(why);
        row["reasonText"] = VellBLE::implausibilityText(why);
        row["distanceMetres"] = std::round(distance);
        // Neither the unit's counts nor its timeline marks change here. A message that is also
        // held back is counted by heldBack, and counting it here too would make it two.
        keep(implausible_, row, leftOut_.implausible);
    }

    void heldBack(const VellBLE::Result& candidate, HoldBack why) override {
        const auto id = candidate.result().tcInfo().bttcID();
        Unit& unit = this->unit(id);
        ++unit.heldBack;
        json row;
        row["t"] = now();
        row["unit"] = id;
        const auto& reason = VellBLE::holdBackReason(why);
        row["reason"] = reason.name;
        row["reasonText"] = reason.text;
        row["guess"] = candidate.guess().name();
        // The row still holds its reason text only when keep refused it, which is the one case
        // where mark reads it.
        if (!keep(heldBack_, row, leftOut_.heldBack)) mark(unit.laterHeldBack, row["reasonText"]);
        guess(candidate.guess());
    }

    void delivered(const VellBLE::Result& result) override {
        const auto& message = result.result();
        auto& store = *drive_.wiring().store();
        const auto id = message.tcInfo().bttcID();
        Unit& unit = this->unit(id);
        ++unit.delivered;
        // The guess is noted ahead of the limit on cards, so the strip of guesses goes on after
        // the last card that is kept.
        guess(result.guess());
        // Past the limit the message is not encoded at all, and its graphs are not collected, so
        // the model carries images only for cards it holds.
        if (results_.size() >= limits_.results) {
            ++leftOut_.results;
            mark(unit.laterDelivered, "");
            return;
        }
        json card;
        card["t"] = now();
        card["unit"] = id;
        card["guess"] = result.guess().name();
        card["direction"] = message.tcInfo().direction().rawValue();
        // The vehicle's place and not the unit's: the last location given to played, or null
        // before the first.
        card["position"] = location_ ? json{{"lat", location_->coordinate.latitude},
                                            {"lng", location_->coordinate.longitude}}
                                     : json(nullptr);
        card["json"] = DataLumo::encode(message, store, quiet_);
        if (const auto& road = message.roadSegment()) {
            card["roadSpeeds"] = road->_speeds();
            const auto cells = road->speeds();
            card["speeds"] = std::vector<std::int64_t>(cells.begin(), cells.end());
            card["roadPriority"] = road->content().meta.metaPirority;
        }
        if (const auto scene = BLEDecoder::scene3Data(message, store)) {
            json marks = json::array();
            for (const auto& mark : scene->marks)
                marks.push_back(
                    {{"location", mark.location}, {"place", mark.place}, {"speeds", mark.speeds}});
            card["scene3"] = {{"fromTo", scene->fromTo ? json(*scene->fromTo) : json(nullptr)},
                              {"delay", scene->delay ? json(*scene->delay) : json(nullptr)},
                              {"marks", std::move(marks)}};
        }
        // The travel time is added only when the message has one. Within it, title, distance and
        // delay are missing altogether when there is no scene, while a scene without a title or
        // distance gives null for these.
        if (const auto& travel = message.travelTime()) {
            json card2;
            card2["minutes"] = travel->travelDelay();
            card2["freeText"] = travel->text().value_or("");
            card2["averageSpeed"] = travel->content().roadPerformance.averageSpeed;
            card2["levelOfService"] = travel->content().roadPerformance.levelOfService;
            if (const auto scene = BLEDecoder::scene2Data(message, store)) {
                card2["title"] = scene->title ? json(*scene->title) : json(nullptr);
                card2["distance"] = scene->distance ? json(*scene->distance) : json(nullptr);
                card2["delay"] = scene->delay;
            }
            card["travelTime"] = std::move(card2);
        }
        json events = json::array();
        for (const auto& event : message.events()) {
            // The number may have no matching priority type. The event then keeps its number and
            // gets a null name.
            const auto priority = event.pirorityType();
            events.push_back(
                {{"graph", event.content().graph},
                 {"priority", event.pirority()},
                 {"priorityName", priority ? json(BLEDecoder::name(*priority)) : json(nullptr)},
                 {"text", event.text() ? json(*event.text()) : json(nullptr)}});
            // Remembered for imagesModel. As a set it embeds an image once, however many events
            // show it.
            graphs_.insert(event.content().graph);
        }
        card["events"] = std::move(events);
        results_.push_back(std::move(card));
    }

    // --- The capture's lines and the pass reports ---------------------------------

    void played(const CaptureEvent& event) {
        // Only states and locations are used. An advertisement falls through both branches, as the
        // scanner and receiver callbacks already tell of it.
        const double t = seconds(event.t);
        if (const auto* state = std::get_if<Central::State>(&event.what)) {
            const bool on = *state == Central::State::poweredOn;
            // Any state other than powered on counts as off, and only the first one opens the
            // span: off at 10, another such state at 12 and on at 15 give one span from 10 to 15.
            // A span still open at the end is closed in model.
            if (!on && !offSince_) offSince_ = t;
            if (on && offSince_) {
                adapterOff_.add(*offSince_, t);
                offSince_.reset();
            }
        } else if (const auto* location = std::get_if<Location>(&event.what)) {
            // Summed over all the locations as they come, and not over the thinned track, so
            // thinning does not shorten the distance. The first location adds nothing.
            if (location_) distance_ += location_->distance(*location);
            location_ = *location;
            track_.add(t, location->speed, *location);
        }
    }

    void passReport(const CKEntry::Sighting& report) {
        Unit& unit = this->unit(report.btID);
        const double t = seconds(duration_cast<microseconds>(report.receiveTime - origin_));
        // The reports of one pass are sent together: first, the strongest unless
        // it is the first, the last unless it is one of those.
        const double sentAt = now();
        // Counted before the limit applies, so the unit's count stays complete. With a limit of 4
        // and a pass whose first report is the fourth, its second and third are still kept; the
        // next pass has another sent time and is left out.
        ++unit.passReports;
        // Past the limit, only the rest of the pass whose reports were kept.
        if (unit.passes.size() >= limits_.passReports &&
            (unit.passes.empty() || unit.passes.back().sent != sentAt)) {
            ++leftOut_.passReports;
            return;
        }
        unit.passes.push_back({t, report.rssi, sentAt});
    }

    json model(const ReplaySummary& summary) const;

  private:
    // What the report holds beyond its limits: counted only.
    struct LeftOut {
        std::uint64_t results = 0;
        std::uint64_t heldBack = 0;
        std::uint64_t rejected = 0;
        std::uint64_t implausible = 0;
        std::uint64_t guesses = 0;
        std::uint64_t passReports = 0;
        std::optional<double> guessesUntil;  // the time of the first guess left out

        bool any() const {
            return results + heldBack + rejected + implausible + guesses + passReports > 0;
        }
    };

    // `row` moved into `rows` while they have room (true), else counted in
    // `leftOut` and left as it is.
    bool keep(json& rows, json& row, std::uint64_t& leftOut) const {
        // The limit holds for each array by itself, so many rejections do not take room from the
        // held-back rows.
        if (rows.size() < limits_.rows) {
            rows.push_back(std::move(row));
            return true;
        }
        ++leftOut;
        return false;
    }

    // A mark on the timeline now, for something whose row was left out.
    void mark(std::optional<Marks>& marks, const json& reasonText) {
        // Made at the first mark, so a unit without rows left out has no series and gets no entry
        // for them in the model.
        if (!marks) marks.emplace(limits_.marksPerUnit);
        marks->add(now(), 0, reasonText.is_string() ? reasonText.get<std::string>() : "");
    }

    // Finds the unit or makes it. try_emplace builds a Unit only for a new id, and the id and the
    // time of first mention are set just that once.
    Unit& unit(std::int64_t id) {
        auto [it, added] = units_.try_emplace(id, limits_.pointsPerUnit);
        if (added) {
            it->second.id = id;
            it->second.firstHeard = now();
        }
        return it->second;
    }

    void guess(GraphFilter2::Guess guess) {
        std::string name(guess.name());
        // Only changes are stored: A, A, B, A gives three entries. The last name is updated before
        // the limit is checked, so the count of those left out is also one of changes.
        if (name == lastGuess_) return;
        lastGuess_ = name;
        if (guesses_.size() >= limits_.guesses) {
            // The strip is drawn up to the first change left out.
            if (!leftOut_.guessesUntil) leftOut_.guessesUntil = now();
            ++leftOut_.guesses;
            return;
        }
        guesses_.push_back(json::array({now(), name}));
    }

    json unitsModel() const;
    json imagesModel() const;
    json referenceModel() const;

    Replay& drive_;
    RunLoop::TimePoint origin_;
    std::optional<CaptureStart> start_;
    std::string capture_;
    Limits limits_;
    // Built with a function that ignores its text, so that encoding a message for the report
    // prints nothing.
    Console quiet_;
    // The delegate the scanner had before attach. It is held weakly, so the report does not keep
    // it alive, and payloads go no further once it is gone.
    std::weak_ptr<BLEManagerDelegate> next_;

    // References to a unit stay valid while others are added, as unordered_map does not move its
    // elements when it rehashes.
    std::unordered_map<std::int64_t, Unit> units_;
    json results_ = json::array();
    json heldBack_ = json::array();
    json rejected_ = json::array();
    json implausible_ = json::array();
    json guesses_ = json::array();
    std::string lastGuess_;
    std::set<std::uint8_t> graphs_;
    LeftOut leftOut_;

    Track track_;
    std::optional<Location> location_;
    double distance_ = 0;
    report::JoinedSpans adapterOff_;
    // Set while the adapter is off, to the time it went off; empty while it is on or before a
    // state has come.
    std::optional<double> offSince_;
};

// Sends the drive's pass reports to the report, then on.
class ReportSender final : public VellBLE::PassReportSender {
  public:
    ReportSender(std::function<void(const CKEntry::Sighting&)> note,
                 std::shared_ptr<VellBLE::PassReportSender> next)
        : note_(std::move(note)), next_(std::move(next)) {}
    void send(const CKEntry::Sighting& report) override {
        // Noted first, so the report has it before the next sender acts on it.
        note_(report);
        if (next_) next_->send(report);
    }

  private:
    std::function<void(const CKEntry::Sighting&)> note_;
    std::shared_ptr<VellBLE::PassReportSender> next_;
};

json DriveReport::Watcher::unitsModel() const {
    auto& store = *drive_.wiring().store();
    std::vector<const Unit*> order;
    for (const auto& [id, unit] : units_) order.push_back(&unit);
    // The map has no useful order, so units go by first mention and, at the same time, by id. The
    // same drive thus gives the same list each time.
    std::ranges::sort(order, [](const Unit* a, const Unit* b) {
        return std::tie(a->firstHeard, a->id) < std::tie(b->firstHeard, b->id);
    });
    json units = json::array();
    for (const Unit* unit : order) {
        if (unit->heard == 0 && unit->passReports == 0) continue;  // never heard itself
        const auto* tc = store.find(unit->id);
        // A unit the reference data does not know (or holds inactive) can
        // deliver nothing: that says more than the signature checks of sets its
        // frames were mixed into.
        const std::uint64_t complete = unit->delivered + unit->heldBack + unit->repeats +
                                       unit->invalidSignature + unit->undecodable +
                                       unit->unknownOrInactive;
        // The first check that holds decides. One delivery outweighs nine undecodable messages,
        // and a unit missing from the reference data with three invalid signatures is shown as
        // unknown or inactive. When none holds it stays silent.
        Outcome outcome = Outcome::silent;
        if (unit->delivered > 0)
            outcome = Outcome::delivered;
        else if (unit->heldBack > 0)
            outcome = Outcome::heldBack;
        else if (complete > 0 && (!tc || !tc->active))
            outcome = Outcome::unknownOrInactive;
        else if (unit->invalidSignature > 0)
            outcome = Outcome::invalidSignature;
        else if (unit->undecodable > 0)
            outcome = Outcome::undecodable;
        else if (unit->unknownOrInactive > 0)
            outcome = Outcome::unknownOrInactive;
        json entry;
        entry["id"] = unit->id;
        entry["name"] = tc ? json(tc->name) : json(nullptr);
        entry["known"] = tc != nullptr;
        entry["active"] = tc && tc->active;
        entry["outcome"] = DriveReport::name(outcome);
        // Coordinates of 0, 0 are taken as not set. The unit is then placed where the vehicle
        // heard it strongest, and without that it has no position; "placed" says which of these
        // applies.
        if (tc && (tc->coordinate.latitude != 0 || tc->coordinate.longitude != 0)) {
            entry["lat"] = tc->coordinate.latitude;
            entry["lng"] = tc->coordinate.longitude;
            entry["placed"] = "reference";
        } else if (unit->strongestAt) {
            entry["lat"] = unit->strongestAt->coordinate.latitude;
            entry["lng"] = unit->strongestAt->coordinate.longitude;
            entry["placed"] = "track";
        } else {
            entry["lat"] = nullptr;
            entry["lng"] = nullptr;
            entry["placed"] = nullptr;
        }
        entry["counts"] = {{"heard", unit->heard},
                           {"delivered", unit->delivered},
                           {"heldBack", unit->heldBack},
                           {"repeats", unit->repeats},
                           {"invalidSignature", unit->invalidSignature},
                           {"undecodable", unit->undecodable},
                           {"unknownOrInactive", unit->unknownOrInactive},
                           {"passReports", unit->passReports}};
        // A pause of more than five seconds breaks the line, or a longer one when the series has
        // been thinned to wide slots.
        const Series series = drawn(unit->rssi, 5.0);
        entry["rssi"] = {{"t", series.t}, {"v", toJson(series.v)}};
        // Each pass's reports are sent at one check, first, strongest, last.
        json passes = json::array();
        const auto& kept = unit->passes;
        // Takes one run of equal sent times at a round: 30, 30, 30, 41 gives a pass of three and a
        // pass of one. Comparing the doubles exactly works because reports sent at one loop time
        // get the same value from now.
        for (std::size_t i = 0; i < kept.size();) {
            std::size_t end = i + 1;
            while (end < kept.size() && kept[end].sent == kept[i].sent) ++end;
            // With two reports, -80 then -70 reads first, strongest, and -70 then -80 reads first,
            // last. A report on its own is the first.
            for (std::size_t k = i; k < end; ++k) {
                // Two reports: the second is the strongest when stronger than
                // the first (and then also the last), else the last.
                const char* kind = k == i                        ? "first"
                                   : end - i == 3 && k == i + 1  ? "strongest"
                                   : end - i == 3                ? "last"
                                   : kept[k].rssi > kept[i].rssi ? "strongest"
                                                                 : "last";
                passes.push_back({{"t", kept[k].t}, {"rssi", kept[k].rssi}, {"kind", kind}});
            }
            i = end;
        }
        entry["passes"] = std::move(passes);
        // Only for a unit with rows left out: a drive within the limits keeps
        // its model as it was.
        json later = json::array();
        // Each pair points at an optional series, hence the double look in the loop: the pointer
        // is always set, the series only if something was left out.
        for (const auto& [marks, kind] : {std::pair{&unit->laterDelivered, "delivered"},
                                          std::pair{&unit->laterHeldBack, "held-back"},
                                          std::pair{&unit->laterRejected, "rejected"}}) {
            if (!*marks) continue;
            for (const auto& point : (*marks)->points())
                later.push_back(json::array({point.t, kind, point.what}));
        }
        if (!later.empty()) entry["leftOutMarks"] = std::move(later);
        units.push_back(std::move(entry));
    }
    return units;
}

// Builds a map from graph number to a PNG data URL, so that the page needs no image files beside
// it. Without an images folder it is empty, and a graph whose file cannot be used is missing from
// it.
json DriveReport::Watcher::imagesModel() const {
    auto& store = *drive_.wiring().store();
    json images = json::object();
    // A replay's store has not been updated, so it knows the folder of the
    // images unpacked by the last data update only from the stored validator.
    if (!store.checksum()) {
        const auto validator = Entry::GraphData::Checksum::text(store.paths());
        // This sets the checksum on the replay's own store, although the method is const, and it
        // stays set afterwards.
        if (!validator.empty()) store.setChecksum(validator);
    }
    const auto folder = store.imagesTargetURL();
    if (!folder) return images;
    for (const auto graph : graphs_) {
        const auto file = *folder / (std::to_string(graph) + ".png");
        // Loading only tests that the file is a readable image. Its bytes are then read again and
        // embedded as they are, not encoded anew.
        if (!Image::load(file)) continue;
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>()};
        if (!in.bad() && !bytes.empty())
            images[std::to_string(graph)] = "data:image/png;base64," + toBase64(bytes);
    }
    return images;
}

// Describes the store the drive was decoded with, by its sizes, key fingerprint and folders. A
// store without a key or a documents folder gives null for it.
json DriveReport::Watcher::referenceModel() const {
    auto& store = *drive_.wiring().store();
    json data;
    const auto& tcs = store.tc();
    data["units"] = tcs.size();
    data["activeUnits"] = std::ranges::count_if(tcs, [](const auto& tc) { return tc.active; });
    data["locations"] = store.locations().size();
    data["events"] = store.events().size();
    data["graphs"] = store.graphs().size();
    const auto key = store.key_n();
    data["key"] = key ? json(fingerprint(*key)) : json(nullptr);
    data["resources"] = store.paths().resources().string();
    const auto documents = store.paths().documents();
    data["documents"] = documents ? json(documents->string()) : json(nullptr);
    return data;
}

// Only reads what the watcher has collected and copies the rows into the model, so they remain for
// another call. The summary should come from the same drive, as its length closes an open adapter
// span.
json DriveReport::Watcher::model(const ReplaySummary& summary) const {
    json model;
    model["capture"] = capture_;
    model["start"] = start_ ? json(start_->text()) : json(nullptr);
    // Whole milliseconds since the epoch of the loop's clock, as seconds: 1500 ms gives 1.5. It
    // comes from the origin, so it is there even when the capture has no start.
    model["startEpoch"] =
        static_cast<double>(duration_cast<milliseconds>(origin_.time_since_epoch()).count()) / 1e3;
    model["utcOffsetMinutes"] = start_ ? start_->utcOffset.count() : 0;
    model["drivenSeconds"] = seconds(summary.driven);
    model["distanceMetres"] = std::round(distance_);

    json counters = json::array();
    for (const auto& row : shownRows(summaryTable(summary))) {
        json parts = json::array();
        for (const auto& part : row.parts)
            parts.push_back({{"key", part.key}, {"value", part.value}, {"label", part.label}});
        counters.push_back({{"key", row.count.key},
                            {"value", row.count.value},
                            {"label", row.count.label},
                            {"note", row.note},
                            {"parts", std::move(parts)}});
    }
    model["counters"] = std::move(counters);
    model["referenceData"] = referenceModel();

    // The track as thinned while it came.
    json track{{"t", json::array()},
               {"lat", json::array()},
               {"lng", json::array()},
               {"speed", json::array()}};
    // The four arrays grow together, one entry for each point, so that an index means the same
    // point in all of them.
    for (const auto& point : track_.points()) {
        const Location& location = point.what;
        track["t"].push_back(point.t);
        track["lat"].push_back(location.coordinate.latitude);
        track["lng"].push_back(location.coordinate.longitude);
        // Gives 3.6 times the speed to one decimal, which turns metres per second into kilometres
        // per hour: 13.9 becomes 500.4, rounds to 500 and gives 50. A negative speed counts as
        // unknown and becomes null.
        track["speed"].push_back(location.speed >= 0 ? json(std::round(location.speed * 36) / 10)
                                                     : json(nullptr));
    }
    model["track"] = std::move(track);

    json off = json::array();
    for (const auto& [from, to] : adapterOff_.spans()) off.push_back({from, to});
    // An adapter still off at the end has no closing state, so its span runs to the end of the
    // drive: off at 50 in a drive of 60 seconds gives 50 to 60.
    if (offSince_) off.push_back({*offSince_, seconds(summary.driven)});
    model["adapterOff"] = std::move(off);
    if (adapterOff_.joinedWithin() > 0)
        model["adapterOffJoined"] = std::round(adapterOff_.joinedWithin() * 1e3) / 1e3;

    model["units"] = unitsModel();
    model["guesses"] = guesses_;
    model["results"] = results_;
    model["heldBack"] = heldBack_;
    model["rejected"] = rejected_;
    // Only when there are any: a drive without them keeps its page as it was.
    if (!implausible_.empty()) model["implausible"] = implausible_;
    model["images"] = imagesModel();
    // Present only when something was left out, so a page can take its absence to mean that the
    // rows are complete.
    if (leftOut_.any()) {
        model["leftOut"] = {
            {"results", leftOut_.results},
            {"heldBack", leftOut_.heldBack},
            {"rejected", leftOut_.rejected},
            {"implausible", leftOut_.implausible},
            {"guesses", leftOut_.guesses},
            {"passReports", leftOut_.passReports},
            {"guessesUntil", leftOut_.guessesUntil ? json(*leftOut_.guessesUntil) : json(nullptr)}};
    }
    return model;
}

DriveReport::DriveReport(Replay& drive, RunLoop::TimePoint origin,
                         std::optional<CaptureStart> start, std::string capture)
    : DriveReport(drive, origin, std::move(start), std::move(capture), Limits{}) {}

DriveReport::DriveReport(Replay& drive, RunLoop::TimePoint origin,
                         std::optional<CaptureStart> start, std::string capture,
                         const Limits& limits)
    : watcher_(
          std::make_shared<Watcher>(drive, origin, std::move(start), std::move(capture), limits)) {
    // Attached only now, since the scanner and the receiver are given the shared pointer that
    // make_shared has just returned.
    watcher_->attach(watcher_);
}

// Detaching reaches into the replay, which the watcher holds by reference, so the replay must
// outlive the report.
DriveReport::~DriveReport() {
    watcher_->detach();
}

std::shared_ptr<VellBLE::PassReportSender> DriveReport::passReports(
    std::shared_ptr<VellBLE::PassReportSender> next) {
    // Held weakly, so that a sender kept by the replay does not keep the watcher alive. After the
    // report is gone, pass reports are no longer noted but still go on to the next sender.
    std::weak_ptr<Watcher> watcher = watcher_;
    return std::make_shared<ReportSender>(
        [watcher](const CKEntry::Sighting& report) {
            if (const auto w = watcher.lock()) w->passReport(report);
        },
        std::move(next));
}

// Should get the capture's events in order, since distance, track and adapter spans build on the
// one before. It fits the afterLine callback of Replay::run, which comes after the event has been
// played; a message delivered during an event is then placed at the location noted before it.
void DriveReport::played(const CaptureEvent& event) {
    watcher_->played(event);
}

nlohmann::ordered_json DriveReport::model(const ReplaySummary& summary) const {
    return watcher_->model(summary);
}

}  // namespace vellble
