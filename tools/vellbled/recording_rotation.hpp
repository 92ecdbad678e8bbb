#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "daemon_config.hpp"
namespace vellble::daemon {
// Names the daemon's capture files in one folder and keeps the folder within a
// byte budget, removing the oldest captures first (never the one being written).
class RecordingRotation {
  public:
    RecordingRotation(std::filesystem::path folder, std::uint64_t budgetBytes,
                      RecordingPeriod period);
    // The file to record into from `now` on (creates the folder; prunes).
    std::filesystem::path start(std::chrono::system_clock::time_point now);
    // True when the period asks for a new file at `now` (per day: the local date changed).
    bool due(std::chrono::system_clock::time_point now) const;
    // Removes the oldest finished captures until the folder fits the budget.
    void prune();

  private:
    std::filesystem::path folder_;
    std::uint64_t budget_;
    RecordingPeriod period_;
    std::filesystem::path current_;
    std::chrono::system_clock::time_point started_{};
};
}  // namespace vellble::daemon
