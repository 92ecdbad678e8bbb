#pragma once

// A data updater wired to fresh parts: documents and resources in a temporary
// directory, a store over them, a virtual run loop driven by the test thread and
// a session with short time-outs that delivers on it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "support/temp_dir.hpp"
#include "vellble/platform/virtual_run_loop.hpp"
#include "vellble/refdata/data_update.hpp"
#include "vellble/testing/capturing_console.hpp"

namespace vellble::test {

// The six resources in request order: path on the server, downloaded file, validator file.
struct ResourceFiles {
    std::string origin;
    std::string file;
    std::string validator;
};
inline const std::vector<ResourceFiles> updateOrder = {
    {"/locations", "locations.json", "Location_Checksum.txt"},
    {"/events", "event.json", "Events_Checksum.txt"},
    {"/graphs", "graph.json", "Graphs_Checksum.txt"},
    {"/encryptions/latest", "encryption.json", "Encryption_Checksum.txt"},
    {"/bttcs", "bttcs.json", "TC_Checksum.txt"},
    {"/graphs/images", "GraphData.zip", "GraphData_checksum.txt"},
};

// Waits (in real time) until `done` holds, for a state the run loop is not told
// of; false when it did not in time.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class UpdateFixture {
  public:
    explicit UpdateFixture(std::string base) : base_(std::move(base)) {
        std::filesystem::create_directories(documents);
        std::filesystem::create_directories(resourcesDir);
    }
    // Every update asked for has called its handler before the parts go away.
    ~UpdateFixture() {
        EXPECT_TRUE(loop.runUntil([&] { return pending_ == 0; }));
    }

    // Starts an update; its outcome lands in the returned slot.
    struct Run {
        std::optional<bool> result;
        std::vector<ResourceUpdate> resources;
        std::thread::id handlerThread;
    };
    std::shared_ptr<Run> start() {
        auto run = std::make_shared<Run>();
        ++pending_;
        updater.update(
            [this, run](bool ok) {
                run->result = ok;
                run->handlerThread = std::this_thread::get_id();
                --pending_;
            },
            [run](const std::vector<ResourceUpdate>& resources) { run->resources = resources; });
        return run;
    }
    // Runs an update to its end and returns the handler's result.
    std::optional<bool> update(std::vector<ResourceUpdate>* resources = nullptr) {
        auto run = start();
        EXPECT_TRUE(loop.runUntil([&] { return run->result.has_value(); }));
        if (resources) *resources = run->resources;
        return run->result;
    }

    std::vector<ResourceUpdate::Outcome> outcomes(const std::vector<ResourceUpdate>& resources) {
        std::vector<ResourceUpdate::Outcome> list;
        for (const auto& resource : resources) list.push_back(resource.outcome);
        return list;
    }

    std::filesystem::path file(const std::string& name) const { return documents / name; }
    std::string read(const std::string& name) const { return readWhole(documents / name); }
    bool exists(const std::string& name) const { return std::filesystem::exists(documents / name); }

  private:
    std::string base_;
    int pending_ = 0;

  public:
    TempDir root;
    std::filesystem::path documents = root / "documents";
    std::filesystem::path resourcesDir = root / "resources";
    CapturingConsole console;
    VirtualRunLoop loop;
    std::shared_ptr<Session> session = std::make_shared<Session>([this] {
        SessionConfiguration configuration;
        configuration.timeoutIntervalForRequest = std::chrono::seconds(2);
        configuration.timeoutIntervalForResource = std::chrono::seconds(10);
        configuration.post = [this](std::function<void()> work) { loop.post(std::move(work)); };
        configuration.console = [this](std::string_view line) { console.console().print(line); };
        return configuration;
    }());
    std::shared_ptr<SaboBLEDecoderDelegate> store =
        std::make_shared<SaboBLEDecoderDelegate>(Paths(documents, resourcesDir), console.console());
    DataUpdater updater{store, session, loop, console.console(), base_};
};

}  // namespace vellble::test
