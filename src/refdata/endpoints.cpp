/*
 * Works out the base address for API requests and provides the session shared by the process.
 * server() reads the environment at each call and release() appends the API path; base() starts
 * from that value until setBase() replaces it, both under one mutex.
 */
#include "vellble/refdata/endpoints.hpp"

#include <cstdlib>
#include <mutex>

#include "vellble/platform/console.hpp"
#include "vellble/platform/run_loop.hpp"

namespace vellble::Entry {

namespace {

struct BaseSetting {
    std::mutex mutex;
    // Fixed at the first call of base() or setBase(): a later change of VELLBLE_SERVER shows in
    // server() and release(), not here.
    std::string value = release();
};

BaseSetting& baseSetting() {
    static BaseSetting setting;
    return setting;
}

}  // namespace

std::string server() {
    const char* configured = std::getenv("VELLBLE_SERVER");
    // An empty variable counts as unset. Trailing slashes are then cut, so that release() does not
    // double them.
    std::string value = configured && *configured ? configured : std::string(defaultServer);
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
}

std::string release() {
    return server() + "/api/v1";
}

std::string base() {
    auto& setting = baseSetting();
    std::lock_guard lock(setting.mutex);
    return setting.value;
}

void setBase(std::string base) {
    auto& setting = baseSetting();
    std::lock_guard lock(setting.mutex);
    setting.value = std::move(base);
}

SessionConfiguration defaultSharedSessionConfiguration() {
    return sharedSessionConfiguration(
        [](std::function<void()> work) { RunLoop::default_().post(std::move(work)); },
        [](std::string_view line) { Console::default_().print(line); });
}

std::shared_ptr<Session> sharedSession() {
    // Kept for the life of the process: tearing it down at exit would deliver
    // cancelled completions to a run loop that may already be gone.
    static const auto* session = new std::shared_ptr<Session>(
        std::make_shared<Session>(defaultSharedSessionConfiguration()));
    return *session;
}

}  // namespace vellble::Entry
