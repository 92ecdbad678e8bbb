#include <algorithm>
#include <ostream>

#include "vellble/interop/recording.hpp"

namespace vellble {

namespace {

constexpr std::chrono::seconds kEarlierFix{60};

}  // namespace

std::size_t writeImportedCapture(std::vector<RecordedAdvertisement> advertisements,
                                 const std::vector<TrackPoint>& track,
                                 std::chrono::system_clock::time_point start,
                                 std::chrono::minutes utcOffset, std::ostream& out) {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    // Several files, or a recorder's clock stepping back, may bring times out of
    // order; equal times keep the order of reading.
    const auto byTime = [](const auto& a, const auto& b) { return a.time < b.time; };
    if (!std::is_sorted(advertisements.begin(), advertisements.end(), byTime))
        std::stable_sort(advertisements.begin(), advertisements.end(), byTime);
    CaptureWriter writer(out);
    // A start line the capture's reader would refuse (a clock that read 1969)
    // is left out.
    const CaptureStart startLine{start, utcOffset};
    if (CaptureStart::parse(startLine.text())) writer.start(startLine);
    const auto end = advertisements.empty() ? start : advertisements.back().time;
    std::vector<const TrackPoint*> points;
    // The fix last before the start (at most a minute before) is where the
    // recording began: it goes at t = 0.
    const TrackPoint* before = nullptr;
    for (const auto& point : track) {
        if (point.time >= start && point.time <= end)
            points.push_back(&point);
        else if (point.time < start && point.time >= start - kEarlierFix &&
                 (!before || point.time >= before->time))
            before = &point;
    }
    std::stable_sort(points.begin(), points.end(),
                     [](const auto* a, const auto* b) { return a->time < b->time; });
    const bool fixAtStart = before && (points.empty() || points.front()->time > start);
    if (fixAtStart) writer.location(microseconds(0), before->location);

    auto point = points.begin();
    for (const auto& advertisement : advertisements) {
        for (; point != points.end() && (*point)->time <= advertisement.time; ++point)
            writer.location(duration_cast<microseconds>((*point)->time - start),
                            (*point)->location);
        writer.advertisement(duration_cast<microseconds>(advertisement.time - start),
                             advertisement.advertisement);
    }
    for (; point != points.end(); ++point)
        writer.location(duration_cast<microseconds>((*point)->time - start), (*point)->location);
    return points.size() + (fixAtStart ? 1 : 0);
}

}  // namespace vellble
