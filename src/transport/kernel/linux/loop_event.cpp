// A loop event is a FIFO in the namespace directory, opened for reading and writing by its owner
// and by every setter: Linux opens a FIFO so without waiting for the other end, and a pipe that
// always has a reader never fails a write with EPIPE (nor raises SIGPIPE in a host that did not
// ask for it). Set writes one byte, reset reads all there are; the descriptor polls readable
// exactly while bytes are in it. A set that finds the pipe full finds it readable already.
#include "transport/kernel/linux/loop_event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "transport/kernel/kernel_services.h"
#include "transport/kernel/linux/namespace_directory.h"

namespace vekipc::kernel::on_linux {

namespace {

class LoopEventObject final : public KernelObject {
public:
    explicit LoopEventObject(int descriptor) : descriptor_(descriptor) {}
    ~LoopEventObject() override { close(descriptor_); }

    int Descriptor() const { return descriptor_; }

private:
    const int descriptor_;
};

// Opens the FIFO of name, made first when create is set; -1 for anything else found there.
int OpenFifo(const char* name, bool create) {
    std::string fileName;
    if (!ObjectFileName(name, &fileName)) return -1;
    int directory = NamespaceDirectory();
    if (directory < 0) return -1;
    if (create && mkfifoat(directory, fileName.c_str(), 0600) != 0 && errno != EEXIST) return -1;
    int descriptor = -1;
    do {
        descriptor = openat(directory, fileName.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return -1;
    // The directory is ours alone; a name of another kind of object is not a loop event.
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode) || status.st_uid != geteuid()) {
        close(descriptor);
        errno = EEXIST;
        return -1;
    }
    return descriptor;
}

void Drain(int descriptor) {
    char bytes[256];
    for (;;) {
        ssize_t got = read(descriptor, bytes, sizeof bytes);
        if (got == static_cast<ssize_t>(sizeof bytes) || (got < 0 && errno == EINTR)) continue;
        return;
    }
}

Handle InsertLoopEvent(int descriptor) {
    if (descriptor < 0) return nullptr;
    auto* event = new (std::nothrow) LoopEventObject(descriptor);
    if (event == nullptr) {
        close(descriptor);
        return nullptr;
    }
    return HandleInsert(HandleKind::kLoopEvent, event);
}

}  // namespace

bool ChangeLoopEvent(KernelObject* object, bool set) {
    int descriptor = static_cast<LoopEventObject*>(object)->Descriptor();
    if (!set) {
        Drain(descriptor);
        return true;
    }
    char byte = 1;
    ssize_t written = 0;
    do {
        written = write(descriptor, &byte, 1);
    } while (written < 0 && errno == EINTR);
    return written == 1 || errno == EAGAIN;
}

intptr_t LoopEventDescriptor(KernelObject* object) { return static_cast<LoopEventObject*>(object)->Descriptor(); }

}  // namespace vekipc::kernel::on_linux

namespace vekipc::kernel {

using namespace on_linux;

Handle LoopEventCreate(const char* name) { return InsertLoopEvent(OpenFifo(name, true)); }

Handle LoopEventOpen(const char* name) { return InsertLoopEvent(OpenFifo(name, false)); }

void LoopEventRemove(const char* name) {
    std::string fileName;
    int directory = NamespaceDirectory();
    if (directory < 0 || !ObjectFileName(name, &fileName)) return;
    struct stat status {};
    // Only a FIFO: the name may belong to another kind of object by now.
    if (fstatat(directory, fileName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(status.st_mode))
        unlinkat(directory, fileName.c_str(), 0);
}

}  // namespace vekipc::kernel
