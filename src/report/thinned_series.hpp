#pragma once

// A series of points in time order, thinned as it arrives so that a drive of
// any length keeps a bounded number of them.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vellble::report {

// Points (t, value, what) added in time order, at most `most` of them kept.
// Up to `most` points every one is kept. Beyond that the time from the first
// point on is cut into at most (most - 1) / 2 slots of equal width, and each
// slot keeps its lowest and its highest point (the first of equals), so the
// peaks and dips of the series stay drawn; when the drive outgrows the slots,
// their width doubles and neighbouring slots are joined. The last point is
// always kept, so the series reaches its end. A point whose time or value is
// not a finite number is not kept.
template <class What>
class ThinnedSeries {
  public:
    struct Point {
        double t = 0;
        double value = 0;
        What what{};
        std::uint64_t n = 0;  // its place among the points added
    };

    explicit ThinnedSeries(std::size_t most)
        : most_(std::max<std::size_t>(most, 3)), slots_((most_ - 1) / 2) {}

    void add(double t, double value, What what = {}) {
        if (!std::isfinite(t) || !std::isfinite(value)) return;
        last_ = Point{t, value, std::move(what), added_++};
        if (width_ == 0) {
            raw_.push_back(last_);
            if (raw_.size() <= most_) return;
            // Too many to keep all: slots wide enough for what came so far.
            from_ = raw_.front().t;
            width_ = std::max((raw_.back().t - from_) / static_cast<double>(slots_), 1e-3);
            std::vector<Point> raw;
            raw.swap(raw_);
            for (auto& point : raw) keep(std::move(point));
            return;
        }
        keep(last_);
    }

    // How many points were added (those with finite numbers).
    std::uint64_t added() const { return added_; }
    // The width of a slot in seconds; 0 while every point is kept.
    double slotWidth() const { return width_; }

    // The kept points in the order they were added.
    std::vector<Point> points() const {
        if (width_ == 0) return raw_;
        std::vector<Point> out;
        out.reserve(2 * kept_.size() + 1);
        for (const Slot& slot : kept_) {
            const bool lowFirst = slot.low.n <= slot.high.n;
            out.push_back(lowFirst ? slot.low : slot.high);
            if (slot.low.n != slot.high.n) out.push_back(lowFirst ? slot.high : slot.low);
        }
        if (out.empty() || out.back().n != last_.n) out.push_back(last_);
        return out;
    }

  private:
    struct Slot {
        std::int64_t index = 0;
        Point low, high;
    };

    std::int64_t slotOf(double t) const {
        return std::max<std::int64_t>(0,
                                      static_cast<std::int64_t>(std::floor((t - from_) / width_)));
    }

    void keep(Point point) {
        auto index = slotOf(point.t);
        while (index >= static_cast<std::int64_t>(slots_)) {
            widen();
            index = slotOf(point.t);
        }
        if (kept_.empty() || kept_.back().index != index) {
            kept_.push_back(Slot{index, point, point});
            return;
        }
        Slot& slot = kept_.back();
        if (point.value < slot.low.value) slot.low = point;
        if (point.value > slot.high.value) slot.high = std::move(point);
    }

    // Slots twice as wide: each pair of neighbours becomes one.
    void widen() {
        width_ *= 2;
        std::vector<Slot> joined;
        joined.reserve(kept_.size());
        for (Slot& slot : kept_) {
            slot.index /= 2;
            if (joined.empty() || joined.back().index != slot.index) {
                joined.push_back(std::move(slot));
                continue;
            }
            Slot& into = joined.back();  // the earlier of the two
            if (slot.low.value < into.low.value) into.low = std::move(slot.low);
            if (slot.high.value > into.high.value) into.high = std::move(slot.high);
        }
        kept_.swap(joined);
    }

    std::size_t most_;
    std::size_t slots_;
    std::vector<Point> raw_;  // every point, while there are at most most_
    std::vector<Slot> kept_;  // once thinned
    double from_ = 0;
    double width_ = 0;
    Point last_;
    std::uint64_t added_ = 0;
};

// Spans [from, to] in time order, at most `most` of them kept: while there are
// no more, every one is kept apart; beyond that spans less than joinedWithin()
// seconds apart are joined into one, that distance doubling as the drive grows
// (at least twice the drive's length so far over `most`, so at most half of
// `most` gaps are left). A span whose times are not finite numbers is not kept.
class JoinedSpans {
  public:
    explicit JoinedSpans(std::size_t most) : most_(std::max<std::size_t>(most, 2)) {}

    void add(double from, double to) {
        if (!std::isfinite(from) || !std::isfinite(to)) return;
        if (!spans_.empty() && from - spans_.back().second < join_)
            spans_.back().second = std::max(spans_.back().second, to);
        else
            spans_.emplace_back(from, to);
        if (spans_.size() <= most_) return;
        const double length = spans_.back().second - spans_.front().first;
        join_ = std::max({2 * join_, 2 * length / static_cast<double>(most_), 1e-3});
        std::vector<std::pair<double, double>> joined;
        for (const auto& span : spans_) {
            if (!joined.empty() && span.first - joined.back().second < join_)
                joined.back().second = std::max(joined.back().second, span.second);
            else
                joined.push_back(span);
        }
        spans_.swap(joined);
    }

    const std::vector<std::pair<double, double>>& spans() const { return spans_; }
    // Spans closer than this (in seconds) were joined; 0 while none were.
    double joinedWithin() const { return join_; }

  private:
    std::size_t most_;
    std::vector<std::pair<double, double>> spans_;
    double join_ = 0;
};

}  // namespace vellble::report
