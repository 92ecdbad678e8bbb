#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vellble/export.hpp"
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
    // What became of the resource.
    enum class Outcome {
        saved,         // new body and validator stored
        notModified,   // 304: the stored copy stays
        failed,        // the request failed, the answer was an error, or saving failed
        notSaved,      // answered, but not saved because another resource failed
        notRequested,  // an earlier request failed, so this one was not sent
    };

    std::string resource;                     // the file name, "bttcs.json"
    Outcome outcome = Outcome::notRequested;  // what became of it
    std::string detail;                       // saved: the new validator; failed: why

    friend bool operator==(const ResourceUpdate&, const ResourceUpdate&) = default;
};
// Told what one update did with each resource, in the order of the requests.
using ResourceObserver = std::function<void(const std::vector<ResourceUpdate>&)>;

// 2xx.
inline bool isSuccessStatus(long status) {
    return status >= 200 && status <= 299;
}

// The deepest nesting a downloaded JSON body may have: the records nest three
// levels, and the parsers that read them recurse once per level.
inline constexpr std::size_t maximumDownloadDepth = 64;

namespace detail {
// The text as one line of well-formed UTF-8 (control characters as "?", ill-formed
// bytes as U+FFFD) of about `limit` bytes at most, "…" marking a cut.
VELLBLE_EXPORT std::string shortened(std::string_view text, std::size_t limit);
}  // namespace detail

// What a downloaded JSON resource holds at its top level.
enum class JSONShape { array, object };

// Why `body` is not JSON of the expected shape within maximumDownloadDepth, or
// nothing when it is. Parses without building the document; the reason quotes
// at most a short excerpt of the body.
VELLBLE_EXPORT std::optional<std::string> jsonShapeProblem(ByteView body, JSONShape expected);

// Why `body` is not an image archive the store can unpack (see the archive
// limits of the store's extraction), or nothing when it is. Reads every entry
// in memory; writes nothing.
VELLBLE_EXPORT std::optional<std::string> archiveProblem(ByteView body);

// Why the body of a 2xx answer for endpoint type T may not replace the stored
// copy, or nothing when it may: a JSON resource must be JSON of its top-level
// type (an array of records; the encryption resource's object) and decode as
// T::JSONType; the image archive must pass archiveProblem().
template <class T>
std::optional<std::string> downloadProblem(ByteView body) {
    if constexpr (requires { typename T::JSONType; }) {
        constexpr bool list = requires {
            typename T::JSONType::value_type;
        };
        if (auto problem = jsonShapeProblem(body, list ? JSONShape::array : JSONShape::object))
            return problem;
        std::string why;
        const Console collect([&](std::string_view line) { why = line; });
        if (!T::getJSON(Bytes(body.begin(), body.end()), collect)) {
            return "it does not read as " + T::FILE_FULL_NAME() + ": " +
                   detail::shortened(why, 160);
        }
        return std::nullopt;
    } else {
        return archiveProblem(body);
    }
}

// The save step for endpoint type T (the updater has checked the body with
// downloadProblem<T>() first, and gives the folder of the set it stages as
// the documents folder): nothing to do for 304 (true); for a 2xx
// answer the body replaces the downloaded copy and the entity tag
// (acceptedValidator(): empty when the answer had none, or one that is no
// entity tag) replaces the validator, true when both were written;
// any other status writes nothing and gives false.
template <class T>
requires Checksumable<T>
bool savingProcess(const Response<HTTPBody>& res, const Paths& paths,
                   const LineSink& log = systemLog) {
    const long status = res.response.statusCode;
    if (status == 304) return true;
    if (!isSuccessStatus(status)) return false;
    if (!T::save(paths, res.data, log)) return false;
    return T::ChecksumType::save(paths, acceptedValidator(res.etag()), log);
}

// Refreshes the reference data from the server. Each update first removes what
// killed saves of earlier processes left behind, then sends the six
// conditional GETs (Entry::Location, Events, Graphs, Encryption, TC, GraphData,
// with the stored validators) one after another on the updater's background
// worker. The six answers are one set: only when all six completed and every
// 2xx body passed downloadProblem() (a 304 or 2xx status, a body that reads as
// its resource) is anything saved; otherwise the stored copies and validators
// all stay and the handler gets false. A set with a change is staged whole in
// a folder of its own (StoredSet): the images (a new archive unpacked, with a
// validator or without; else the current ones taken over), then in request
// order each new body and its validator, each unchanged file taken over from
// the current set; then it is flushed and made current in one rename. Any
// failure (a full disk, a read-only folder, an archive that cannot be
// unpacked) leaves the current set as it was, and the failed resource's detail
// names the file and the system's reason. Then, on the run loop, the store is
// reloaded and the handler called. The run loop is never blocked: the worker waits for the answers,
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
