#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <utility>
#include <vector>

namespace vellble {

// A small bounded first-in-first-out list: appending beyond the capacity drops the
// oldest elements. The receiver keeps the last message it handled in one of
// capacity 1 to tell repeats from new messages.
template <std::equality_comparable Element>
class Queue {
  public:
    explicit Queue(std::size_t capacity) : capacity_(capacity) {}

    // Adds `element` at the end, then keeps only the newest `capacity` elements.
    void append(Element element) {
        list_.push_back(std::move(element));
        if (list_.size() > capacity_)
            list_.erase(list_.begin(),
                        list_.begin() + static_cast<std::ptrdiff_t>(list_.size() - capacity_));
    }

    bool contains(const Element& element) const {
        return std::ranges::find(list_, element) != list_.end();
    }

  private:
    std::vector<Element> list_;  // oldest first
    std::size_t capacity_;
};

}  // namespace vellble
