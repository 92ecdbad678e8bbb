#include "vellble/refdata/stored_set.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellble {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<const int> owned(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* held) {
        ::close(*held);
        delete held;
    });
}

}  // namespace

StoredSet StoredSet::open(const Paths& paths, const Console& console) {
    StoredSet set;
    if (!paths.documents()) return set;
    const fs::path& documents = *paths.documents();
    const fs::path current = documents / currentSetLinkName;
    // The link is read once, and the folder it names opened by that name: what
    // the link named at that moment is the set, even if an update moves it on
    // meanwhile (the sets before it are kept a while, and one that went in
    // between is looked up again).
    for (int attempt = 0; attempt < 3; ++attempt) {
        char target[4096];
        const ssize_t length = ::readlink(current.c_str(), target, sizeof target - 1);
        if (length < 0) {
            const int error = errno;
            if (error == ENOENT) break;
            console.print("cannot read the reference data set " + current.string() + ": " +
                          (error == EINVAL ? std::string("it is not a link to a set")
                                           : std::string(std::strerror(error))));
            return set;
        }
        const fs::path folder = documents / std::string(target, static_cast<std::size_t>(length));
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            set.fd_ = owned(fd);
            set.folder_ = folder;
            set.generation_ = true;
            return set;
        }
        if (errno != ENOENT || attempt == 2) {
            console.print("cannot read the reference data set " + folder.string() + ": " +
                          std::strerror(errno));
            return set;
        }
    }
    // The flat layout of older versions, or a folder without downloads yet.
    const int flat = ::open(documents.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (flat < 0) {
        if (errno != ENOENT)
            console.print("cannot read the documents folder " + documents.string() + ": " +
                          std::strerror(errno));
        return set;
    }
    set.fd_ = owned(flat);
    set.folder_ = documents;
    return set;
}

}  // namespace vellble
