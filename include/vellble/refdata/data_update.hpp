#pragma once

#include "vellble/export.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vellble/platform/console.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/refdata/downloadable.hpp"
#include "vellble/refdata/entry.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/refdata/update_data.hpp"
#include "vellble/request/response.hpp"
#include "vellble/request/session.hpp"

namespace vellble {

// What one update did with one resource, for a caller that shows it.
struct VELLBLE_EXPORT ResourceUpdate {
    enum class Outcome {
        saved,         // new body and validator stored
        notModified,   // 304: the stored copy stays
        failed,        // the request failed, the answer was an error, or saving failed
        notSaved,      // answered, but not saved because another resource failed
        notRequested,  // an earlier request failed, so this one was not sent
    };

    std::string resource;  // the file name, "bttcs.json"
    Outcome outcome = Outcome::notRequested;
    std::string detail;  // saved: the new validator; failed: why

    friend bool operator==(const ResourceUpdate&, const ResourceUpdate&) = default;
};
using ResourceObserver = std::function<void(const std::vector<ResourceUpdate>&)>;

// 2xx.
inline bool isSuccessStatus(long status) {
    return status >= 200 && status <= 299;
}

// The save step for endpoint type T: nothing to do for 304 (true); for a 2xx
// answer the body replaces the downloaded copy and the entity tag (empty when
// the answer had none) replaces the validator, true when both were written;
// any other status writes nothing and gives false.
template <class T>
requires Checksumable<T>
bool savingProcess(const Response<HTTPBody>& res, const Paths& paths,
                   const LineSink& log = systemLog) {
    const long status = res.response.statusCode;
    if (status == 304) return true;
    if (!isSuccessStatus(status)) return false;
    if (!T::save(paths, res.data, log)) return false;
    return T::ChecksumType::save(paths, res.etag().value_or(std::string()), log);
}

// Refreshes the reference data from the server. Each update sends the six
// conditional GETs (Entry::Location, Events, Graphs, Encryption, TC, GraphData,
// with the stored validators) one after another on the updater's background
// worker, saves what changed only when all six completed, then on the run loop
// reloads the store (which also unpacks a new image archive) and calls the
// handler. The run loop is never blocked: the worker waits for the answers,
// which the session delivers on the run loop.
//
// Updates run one at a time, in the order they were asked for: an update asked
// for while another runs starts once that one has called its handler, and reads
// the validators the earlier one left. Two updates never interleave their
// writes, which could leave one resource's body beside another answer's
// validator.
class VELLBLE_EXPORT DataUpdater {
  public:
    // `session` must deliver its completions on `runLoop`. `base` is the
    // server's base URL; absent: Entry::base() as it is when each update starts.
    // The run loop and console must outlive the updater and the work it posted.
    DataUpdater(std::shared_ptr<SaboBLEDecoderDelegate> store, std::shared_ptr<Session> session,
                RunLoop& runLoop, Console& console, std::optional<std::string> base = std::nullopt);
    // Waits for the update in progress (its answers still arrive through the run
    // loop, which must keep running); updates still queued are dropped unrun.
    ~DataUpdater();
    DataUpdater(const DataUpdater&) = delete;
    DataUpdater& operator=(const DataUpdater&) = delete;

    // The shared updater behind updateData(): the store BLEDecoder::default_()
    // holds at its first use, Entry::sharedSession(), RunLoop::default_(),
    // Console::default_(), Entry::base().
    static DataUpdater& default_();

    // Queues an update and returns at once. On the run loop, once it is done:
    // `observer` (may be empty) gets one entry per resource in request order,
    // then `handler` (may be empty) gets the outcome. Thread-safe.
    void update(UpdateHandler handler = {}, ResourceObserver observer = {});

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vellble
