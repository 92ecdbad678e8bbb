#pragma once

#include <ctime>
#include <optional>

#include "support/scoped_environment.hpp"

namespace vellble::test {

// Sets the process's time zone (TZ) for the lifetime of this object and puts the
// old setting back afterwards. Code that reads local time picks the zone up when
// it calls tzset(), as new date formatters do.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) : zone_(std::in_place, "TZ", zone) { ::tzset(); }
    ~ScopedTimeZone() {
        zone_.reset();
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<ScopedEnvironment> zone_;
};

}  // namespace vellble::test
