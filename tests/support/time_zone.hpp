#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vellble::test {

// Sets the process's time zone (TZ) for the lifetime of this object and puts the
// old setting back afterwards. Code that reads local time picks the zone up when
// it calls tzset(), as new date formatters do.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<std::string> old_;
};

}  // namespace vellble::test
