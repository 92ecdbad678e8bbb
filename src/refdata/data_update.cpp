#include "vellble/refdata/data_update.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "leftovers.hpp"
#include "vellble/common/utf8.hpp"
#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/refdata/signing_key.hpp"
#include "vellble/refdata/store.hpp"
#include "zip_archive.hpp"

namespace vellble {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t resourceCount = 6;

struct Job {
    UpdateHandler handler;
    ResourceObserver observer;
};

// What the background part of one update found.
struct Outcome {
    bool completed = false;  // all six requests completed
    bool result = false;     // ... and every save step succeeded
    std::string error;       // the failed request's error, when not completed
    std::vector<ResourceUpdate> resources;
    std::string keyChange;           // the console line when the signature key changed
    std::vector<std::string> notes;  // console lines, printed on the run loop
};

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The request for T with the stored validator; one that is no entity tag (kept
// by an older version) is not sent, and said in `notes`.
template <class T>
T descriptor(const std::string& base, const std::shared_ptr<Session>& session, const Paths& paths,
             std::vector<std::string>& notes) {
    const Console collect([&](std::string_view line) { notes.emplace_back(line); });
    std::string validator = T::ChecksumType::text(paths, collect);
    if (const auto problem = validatorProblem(validator)) {
        notes.push_back(T::ChecksumType::FILE_FULL_NAME() +
                        ": the stored validator is not sent: " + *problem);
        validator.clear();
    }
    return T(base, session, HTTPMethod::get, Parameters::object(), std::move(validator));
}

// Calls step(entry, index) for each entry in order as long as it returns true;
// true when every step did.
template <class Entries, class Step>
bool eachWhile(const Entries& entries, const Step& step) {
    return std::apply(
        [&](const auto&... entry) {
            std::size_t index = 0;
            return (step(entry, index++) && ...);
        },
        entries);
}

// Follows the parse without building the document: the depth, the top-level
// type, and the first problem.
class ShapeCheck {
  public:
    using json = nlohmann::json;
    explicit ShapeCheck(JSONShape expected) : expected_(expected) {}

    const std::optional<std::string>& problem() const { return problem_; }

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(); }
    bool string(json::string_t&) { return value(); }
    bool binary(json::binary_t&) { return value(); }
    bool key(json::string_t&) { return true; }
    bool start_object(std::size_t) { return open(JSONShape::object); }
    bool start_array(std::size_t) { return open(JSONShape::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        problem_ = "it is not JSON: " + detail::shortened(error.what(), 160);
        return false;
    }

  private:
    bool value() {
        if (depth_ == 0) return top(false);
        return true;
    }
    bool open(JSONShape shape) {
        if (depth_ == 0 && !top(shape == expected_)) return false;
        if (++depth_ > maximumDownloadDepth) {
            problem_ = "it nests deeper than " + std::to_string(maximumDownloadDepth) + " levels";
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool top(bool expected) {
        if (expected) return true;
        problem_ =
            expected_ == JSONShape::array ? "it is not a JSON array" : "it is not a JSON object";
        return false;
    }

    JSONShape expected_;
    std::size_t depth_ = 0;
    std::optional<std::string> problem_;
};

}  // namespace

std::string detail::shortened(std::string_view text, std::size_t limit) {
    // Quoted from a server's answer: made one line of well-formed UTF-8 as well.
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        if (out.size() >= limit) return out + "…";
        const auto point = decodeUTF8(text, pos);
        if (!point) {
            out += "\uFFFD";
            ++pos;
        } else if (point->value < 0x20 || point->value == 0x7F) {
            out += '?';
            pos += point->length;
        } else {
            out.append(text.substr(pos, point->length));
            pos += point->length;
        }
    }
    return out;
}

std::optional<std::string> jsonShapeProblem(ByteView body, JSONShape expected) {
    ShapeCheck check(expected);
    const bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &check);
    if (check.problem()) return check.problem();
    if (!parsed) return std::string("it is not JSON");
    return std::nullopt;
}

std::optional<std::string> archiveProblem(ByteView body) {
    // What could not be unpacked from the stored file may not be stored.
    if (body.size() > maxArchiveFileBytes)
        return "it holds " + std::to_string(body.size()) + " bytes, more than the " +
               std::to_string(maxArchiveFileBytes) + " allowed";
    try {
        checkArchive(body, std::string(Entry::GraphData::FILE_FULL_NAME()));
        return std::nullopt;
    } catch (const ArchiveError& error) {
        return std::string(error.what());
    }
}

struct DataUpdater::State {
    State(std::shared_ptr<SaboBLEDecoderDelegate> store_, std::shared_ptr<Session> session_,
          RunLoop& runLoop_, Console& console_, std::optional<std::string> base_)
        : store(std::move(store_)),
          session(std::move(session_)),
          runLoop(runLoop_),
          console(console_),
          base(std::move(base_)) {}

    // Requests, waits and saves of one update, on the worker. Never throws.
    Outcome fetchAndSave() const;
    // The end of an update, on the run loop.
    void finish(const Job& job, const Outcome& outcome) const;
    void runWorker(const std::shared_ptr<State>& self);

    const std::shared_ptr<SaboBLEDecoderDelegate> store;
    const std::shared_ptr<Session> session;
    RunLoop& runLoop;
    Console& console;
    const std::optional<std::string> base;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> queue;
    bool busy = false;  // an update is running: from its start until its handler returned
    bool stopping = false;
    std::thread worker;
};

Outcome DataUpdater::State::fetchAndSave() const {
    Outcome out;
    try {
        const Paths& paths = store->paths();
        sweepLeftovers(paths);
        const std::string url = base ? *base : Entry::base();
        // The validators as they are now, once the previous update has finished.
        // One statement each: the validators are read, and their problems said,
        // in request order.
        auto& notes = out.notes;
        auto location = descriptor<Entry::Location>(url, session, paths, notes);
        auto events = descriptor<Entry::Events>(url, session, paths, notes);
        auto graphs = descriptor<Entry::Graphs>(url, session, paths, notes);
        auto encryption = descriptor<Entry::Encryption>(url, session, paths, notes);
        auto units = descriptor<Entry::TC>(url, session, paths, notes);
        auto images = descriptor<Entry::GraphData>(url, session, paths, notes);
        auto entries = std::make_tuple(std::move(location), std::move(events), std::move(graphs),
                                       std::move(encryption), std::move(units), std::move(images));
        eachWhile(entries, [&](const auto& entry, std::size_t) {
            out.resources.push_back(
                {entry.FILE_FULL_NAME(), ResourceUpdate::Outcome::notRequested, {}});
            return true;
        });

        // One request after another; the first failure ends the requests.
        std::array<std::optional<Response<HTTPBody>>, resourceCount> answers;
        const auto fetch = [&](const auto& entry, std::size_t index) {
            try {
                answers[index] = entry.promiseData().await();
                out.resources[index].outcome = ResourceUpdate::Outcome::notSaved;
                return true;
            } catch (...) {
                out.error = describe(std::current_exception());
                out.resources[index].outcome = ResourceUpdate::Outcome::failed;
                out.resources[index].detail = out.error;
                return false;
            }
        };
        out.completed = eachWhile(entries, fetch);
        if (!out.completed) return out;

        // The six answers are one set: each is checked before anything is saved,
        // and one that may not replace its stored copy keeps all of them.
        bool acceptable = true;
        const auto check = [&](const auto& entry, std::size_t index) {
            using T = std::remove_cvref_t<decltype(entry)>;
            const Response<HTTPBody>& res = *answers[index];
            ResourceUpdate& resource = out.resources[index];
            const long status = res.response.statusCode;
            if (status == 304) {
                resource.outcome = ResourceUpdate::Outcome::notModified;
            } else if (!isSuccessStatus(status)) {
                resource.outcome = ResourceUpdate::Outcome::failed;
                resource.detail = "HTTP status " + std::to_string(status);
                acceptable = false;
            } else if (auto problem = downloadProblem<T>(res.data)) {
                resource.outcome = ResourceUpdate::Outcome::failed;
                resource.detail = "refused: " + *problem;
                acceptable = false;
            } else if (const auto etag = res.etag()) {
                if (const auto why = validatorProblem(*etag))
                    out.notes.push_back(T::FILE_FULL_NAME() +
                                        ": the server's ETag is not kept, the body is used "
                                        "without a validator: " +
                                        *why);
            }
            return true;
        };
        eachWhile(entries, check);
        if (!acceptable) {
            out.result = false;
            return out;
        }

        // A new image archive is unpacked before anything is saved: an update
        // succeeds only with its images in place, and one whose images cannot
        // be unpacked saves nothing, so the previous images stay current.
        constexpr std::size_t archiveIndex = resourceCount - 1;
        if (const auto& archive = *answers[archiveIndex];
            isSuccessStatus(archive.response.statusCode)) {
            try {
                if (!paths.documents())
                    throw ArchiveError("there is no documents folder for the images");
                const fs::path imagesFolder = *paths.documents() / "images";
                std::error_code ec;
                fs::create_directories(imagesFolder, ec);
                if (ec)
                    throw std::runtime_error("cannot create the images folder " +
                                             imagesFolder.string() + ": " + ec.message());
                extractArchive(archive.data, Entry::GraphData::FILE_FULL_NAME(),
                               imagesFolder / imagesFolderName(acceptedValidator(archive.etag())));
            } catch (const std::exception& e) {
                out.resources[archiveIndex].outcome = ResourceUpdate::Outcome::failed;
                out.resources[archiveIndex].detail = std::string("cannot unpack: ") + e.what();
                out.result = false;
                return out;
            }
        }

        const auto keyBefore = storedKeyFingerprint(paths);

        // Saved in request order; the first failing step ends the saving.
        const auto save = [&](const auto& entry, std::size_t index) {
            using T = std::remove_cvref_t<decltype(entry)>;
            const Response<HTTPBody>& res = *answers[index];
            ResourceUpdate& resource = out.resources[index];
            // A failed step says why in its log line, which becomes the detail.
            std::string why;
            const LineSink noteWhy = [&why](std::string_view line) {
                why = line;
                systemLog(line);
            };
            const bool saved = savingProcess<T>(res, paths, noteWhy);
            if (res.response.statusCode == 304) {
                resource.outcome = ResourceUpdate::Outcome::notModified;
            } else if (saved) {
                resource.outcome = ResourceUpdate::Outcome::saved;
                resource.detail = acceptedValidator(res.etag());
            } else {
                resource.outcome = ResourceUpdate::Outcome::failed;
                resource.detail =
                    why.empty() ? std::string("the file or its validator could not be written")
                                : why;
            }
            return saved;
        };
        out.result = eachWhile(entries, save);
        // Said once, when this update replaced the key messages are verified with.
        if (const auto keyAfter = storedKeyFingerprint(paths); keyAfter != keyBefore)
            out.keyChange = "Signature key changed: " + keyBefore.value_or("(none)") + " -> " +
                            keyAfter.value_or("(none)");
    } catch (...) {
        // Nothing of the update may escape the worker; this is a failed update.
        out.completed = false;
        out.result = false;
        out.error = describe(std::current_exception());
    }
    return out;
}

void DataUpdater::State::finish(const Job& job, const Outcome& outcome) const {
    try {
        for (const auto& note : outcome.notes) console.print(note);
        if (outcome.completed) {
            store->update();
            if (!outcome.keyChange.empty()) console.print(outcome.keyChange);
        } else {
            console.print(outcome.error, Console::Priority::warning);
        }
        if (job.observer) job.observer(outcome.resources);
        if (job.handler) job.handler(outcome.result);
    } catch (const std::exception& e) {
        console.print(std::string("Data update: ") + e.what(), Console::Priority::error);
    } catch (...) {
        console.print("Data update: unknown error", Console::Priority::error);
    }
}

void DataUpdater::State::runWorker(const std::shared_ptr<State>& self) {
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [&] { return stopping || (!busy && !queue.empty()); });
        if (stopping) return;
        Job job = std::move(queue.front());
        queue.pop_front();
        busy = true;
        lock.unlock();
        Outcome outcome = fetchAndSave();
        lock.lock();
        if (stopping) return;
        runLoop.post([self, job = std::move(job), outcome = std::move(outcome)] {
            self->finish(job, outcome);
            {
                std::lock_guard done(self->mutex);
                self->busy = false;
            }
            self->changed.notify_all();
        });
    }
}

DataUpdater::DataUpdater(std::shared_ptr<SaboBLEDecoderDelegate> store,
                         std::shared_ptr<Session> session, RunLoop& runLoop, Console& console,
                         std::optional<std::string> base)
    : state_(std::make_shared<State>(std::move(store), std::move(session), runLoop, console,
                                     std::move(base))) {
    state_->worker = std::thread([self = state_] { self->runWorker(self); });
}

DataUpdater::~DataUpdater() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->worker.join();
}

DataUpdater& DataUpdater::default_() {
    // Kept for the life of the process, like the store and session it uses.
    static DataUpdater* updater =
        new DataUpdater(BLEDecoder::default_().delegate, Entry::sharedSession(),
                        RunLoop::default_(), Console::default_());
    return *updater;
}

void DataUpdater::update(UpdateHandler handler, ResourceObserver observer) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back({std::move(handler), std::move(observer)});
    }
    state_->changed.notify_all();
}

void updateData(UpdateHandler handler) {
    DataUpdater::default_().update(std::move(handler));
}

}  // namespace vellble
