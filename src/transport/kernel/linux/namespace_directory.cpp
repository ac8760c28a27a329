#include "transport/kernel/linux/namespace_directory.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "transport/kernel/kernel_services.h"

namespace vekipc::kernel::on_linux {

namespace {

// Opens and checks the directory. Only its last component is created; a symbolic link there is
// refused (O_NOFOLLOW), and so is a directory that someone else owns or may enter, because its
// owner could plant, read or remove our objects: such a directory or link fails as
// UnsafeNamespace (EACCES), a lasting fault that the user must mend or leave behind with
// VEKIPC_NAMESPACE, and nothing is created through it. Other failures keep the kernel's reason
// (ENOTDIR for a file at the path).
int OpenNamespaceDirectory() {
    const char* chosen = std::getenv("VEKIPC_NAMESPACE");
    std::string path =
        chosen != nullptr && chosen[0] != '\0' ? std::string(chosen) : "/dev/shm/vekipc-" + std::to_string(geteuid());
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        // Another user's closed directory gives EACCES itself; a link gives ELOOP or ENOTDIR.
        struct stat link {};
        int reason = errno;
        if ((reason == ELOOP || reason == ENOTDIR) && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            SetLastFailure(Failure::UnsafeNamespace);
        else
            errno = reason;
        return -1;
    }
    struct stat status {};
    bool usable = fstat(directory, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
                  (status.st_mode & 077) == 0;
    // A umask may have taken our own bits away; adding them back grants nobody else anything.
    if (usable && (status.st_mode & 0700) != 0700) usable = fchmod(directory, 0700) == 0;
    if (!usable) {
        close(directory);
        SetLastFailure(Failure::UnsafeNamespace);  // others could plant, read or remove our objects
        return -1;
    }
    return directory;
}

bool KeptAsIs(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '-';
}

}  // namespace

int NamespaceDirectory() {
    static std::atomic<int> directory{-1};
    static pthread_mutex_t opening = PTHREAD_MUTEX_INITIALIZER;
    int descriptor = directory.load(std::memory_order_acquire);
    if (descriptor >= 0) return descriptor;
    pthread_mutex_lock(&opening);
    descriptor = directory.load(std::memory_order_relaxed);
    if (descriptor < 0) {
        descriptor = OpenNamespaceDirectory();
        if (descriptor >= 0) directory.store(descriptor, std::memory_order_release);
    }
    pthread_mutex_unlock(&opening);
    return descriptor;
}

bool ObjectFileName(const char* name, std::string* fileName) {
    if (name == nullptr) {
        errno = EINVAL;
        return false;
    }
    std::string_view text(name);
    // Windows reads "Local\" as the session namespace that holds unprefixed names too, and
    // "Global\" as a namespace of its own; any other backslash names an object directory that
    // does not exist, so the call fails there.
    constexpr std::string_view kLocalPrefix = "Local\\";
    constexpr std::string_view kGlobalPrefix = "Global\\";
    if (text.substr(0, kLocalPrefix.size()) == kLocalPrefix) text.remove_prefix(kLocalPrefix.size());
    size_t ownPart = text.substr(0, kGlobalPrefix.size()) == kGlobalPrefix ? kGlobalPrefix.size() : 0;
    if (text.size() == ownPart || text.find('\\', ownPart) != std::string_view::npos) {
        errno = ENOENT;  // Windows: ERROR_PATH_NOT_FOUND
        return false;
    }

    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (KeptAsIs(byte)) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xF];
        }
        if (escaped.size() > NAME_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    *fileName = std::move(escaped);
    return true;
}

}  // namespace vekipc::kernel::on_linux
