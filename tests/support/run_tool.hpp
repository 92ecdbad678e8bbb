#pragma once

// Runs the built vellble tool as a process, for the command tests. The test
// executable gets the tool's path as VELLBLE_CLI_PATH.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/read_whole.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vellble::test {

struct ToolRun {
    int exitCode = -1;  // -1 when the tool did not exit normally
    int signal = 0;     // the signal that ended it, when one did
    std::string out;
    std::string err;
};

// Starts the tool with `args`, its stdout and stderr written to the two files;
// the process id, or -1 when it cannot start.
inline pid_t startTool(const std::string& tool, const std::vector<std::string>& args,
                       const std::filesystem::path& outPath, const std::filesystem::path& errPath) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// The exit code of a started tool; -1 when it did not exit normally.
inline int waitForTool(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline ToolRun runTool(const std::string& tool, const std::vector<std::string>& args) {
    TempDir dir;
    ToolRun run;
    const pid_t pid = startTool(tool, args, dir / "out", dir / "err");
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << tool;
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.out = readWhole(dir / "out");
    run.err = readWhole(dir / "err");
    return run;
}

// The tool started as a process of its own, for signals: its stdout and
// stderr go to DIR/out and DIR/err; still running at the end, it is killed.
class ToolProcess {
  public:
    ToolProcess(const std::string& tool, const std::vector<std::string>& args, const TempDir& dir)
        : dir_(dir), pid_(startTool(tool, args, dir / "out", dir / "err")) {}
    ~ToolProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }
    // The exit code; -1 when it did not exit normally.
    int wait() {
        if (pid_ <= 0) return -1;
        const int code = waitForTool(pid_);
        pid_ = -1;
        return code;
    }
    std::string out() const { return readWhole(dir_ / "out"); }
    std::string err() const { return readWhole(dir_ / "err"); }

  private:
    const TempDir& dir_;
    pid_t pid_ = -1;
};

// Looks every 20 ms whether `done` holds; false when it still does not after `limit`.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Each line of a tool's output as JSON (the delegate lines, the capture lines).
inline std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> values;
    for (const auto& line : lines(text)) values.push_back(nlohmann::json::parse(line));
    return values;
}

}  // namespace vellble::test
