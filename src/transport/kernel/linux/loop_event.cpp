// A loop event is an object file of its own kind, which gives it the life of every named object
// (it goes with its last handle, also when its holders are killed), and its companion FIFO
// (object_file.h), opened for reading and writing by the owner and by every setter: Linux opens a
// FIFO so without waiting for the other end, and a pipe that always has a reader never fails a
// write with EPIPE (nor raises SIGPIPE in a host that did not ask for it). Set writes one byte,
// reset reads all there are; the descriptor polls readable exactly while bytes are in it. A set
// that finds the pipe full finds it readable already.
#include "transport/kernel/linux/loop_event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "transport/kernel/kernel_services.h"
#include "transport/kernel/linux/namespace_directory.h"
#include "transport/kernel/linux/object_file.h"

namespace vekipc::kernel::on_linux {

namespace {

class LoopEventObject final : public KernelObject {
public:
    ~LoopEventObject() override {
        if (descriptor >= 0) close(descriptor);
        file.Close();  // the last holder removes the FIFO with the file
    }

    ObjectFile file;
    int descriptor = -1;
};

// Opens the FIFO of the attached object, made first when create is set; -1 for anything else.
int OpenFifo(const ObjectFile& file, bool create) {
    int directory = NamespaceDirectory();
    if (directory < 0) return -1;
    std::string fifoName = file.FileName() + kCompanionSuffix;
    if (create && mkfifoat(directory, fifoName.c_str(), 0600) != 0 && errno != EEXIST) return -1;
    int descriptor = -1;
    do {
        descriptor = openat(directory, fifoName.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return -1;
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

Handle AttachLoopEvent(const char* name, bool create) {
    auto* event = new (std::nothrow) LoopEventObject;
    if (event == nullptr) return nullptr;
    AttachResult attached = create ? event->file.Create(name, ObjectKind::kLoopEvent, kObjectPageBytes, 0, nullptr)
                                   : event->file.Open(name, ObjectKind::kLoopEvent);
    if (attached != AttachResult::kCreated && attached != AttachResult::kExisting) {
        delete event;
        return nullptr;
    }
    // The FIFO of a new object may be one a killed holder's removal left: its bytes are no set.
    event->descriptor = OpenFifo(event->file, attached == AttachResult::kCreated);
    if (event->descriptor < 0) {
        delete event;
        return nullptr;
    }
    if (attached == AttachResult::kCreated) Drain(event->descriptor);
    return HandleInsert(HandleKind::kLoopEvent, event);
}

}  // namespace

bool ChangeLoopEvent(KernelObject* object, bool set) {
    int descriptor = static_cast<LoopEventObject*>(object)->descriptor;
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

intptr_t LoopEventDescriptor(KernelObject* object) { return static_cast<LoopEventObject*>(object)->descriptor; }

}  // namespace vekipc::kernel::on_linux

namespace vekipc::kernel {

Handle LoopEventCreate(const char* name) { return on_linux::AttachLoopEvent(name, true); }

Handle LoopEventOpen(const char* name) { return on_linux::AttachLoopEvent(name, false); }

}  // namespace vekipc::kernel
