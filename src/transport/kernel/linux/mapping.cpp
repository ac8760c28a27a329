// File mappings: a named mapping's bytes are its object file's, from the second page on; an
// unnamed one is a memfd. As on Windows, a view keeps the mapping's bytes after the last handle
// is closed, but not its name: the name goes with the last handle (a later create of the name
// makes a new mapping), and the old file's memory lives on in the views that map it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <new>

#include "transport/kernel/kernel_services.h"
#include "transport/kernel/linux/fault_guard.h"
#include "transport/kernel/linux/forked.h"
#include "transport/kernel/linux/handle_table.h"
#include "transport/kernel/linux/object_file.h"

namespace vekipc::kernel {

namespace on_linux {

class MappingObject final : public KernelObject {
public:
    ~MappingObject() override {
        if (memoryFile >= 0) close(memoryFile);
        file.Close();
    }

    uint32_t size = 0;    // the creator's size, checked against the file
    ObjectFile file;      // named
    int memoryFile = -1;  // unnamed
};

namespace {

size_t PageRounded(size_t bytes) { return (bytes + kObjectPageBytes - 1) / kObjectPageBytes * kObjectPageBytes; }

struct View {
    uint8_t* start = nullptr;
    size_t length = 0;
    FaultGuard* guard = nullptr;  // named mappings: a shrink of the file by another process
};

class ViewTable {
public:
    ViewTable() { pthread_mutex_init(&lock_, nullptr); }

    void Add(View* view) {
        pthread_mutex_lock(&lock_);
        views_[reinterpret_cast<uintptr_t>(view->start)] = view;
        pthread_mutex_unlock(&lock_);
    }

    // Takes out the view that contains address (any address inside it, as UnmapViewOfFile accepts).
    View* Remove(const void* address) {
        pthread_mutex_lock(&lock_);
        auto found = Containing(address);
        View* view = nullptr;
        if (found != views_.end()) {
            view = found->second;
            views_.erase(found);
        }
        pthread_mutex_unlock(&lock_);
        return view;
    }

    void HoldForFork() { pthread_mutex_lock(&lock_); }
    void ReleaseAfterFork() { pthread_mutex_unlock(&lock_); }

    bool Empty() {
        pthread_mutex_lock(&lock_);
        bool empty = views_.empty();
        pthread_mutex_unlock(&lock_);
        return empty;
    }

    // Bytes from the page of address to the end of its view; 0 outside every view.
    size_t SpanFrom(const void* address) {
        pthread_mutex_lock(&lock_);
        auto found = Containing(address);
        size_t span = 0;
        if (found != views_.end()) {
            uintptr_t page = reinterpret_cast<uintptr_t>(address) / kObjectPageBytes * kObjectPageBytes;
            span = reinterpret_cast<uintptr_t>(found->second->start) + found->second->length - page;
        }
        pthread_mutex_unlock(&lock_);
        return span;
    }

private:
    std::map<uintptr_t, View*>::iterator Containing(const void* address) {
        auto at = reinterpret_cast<uintptr_t>(address);
        auto after = views_.upper_bound(at);
        if (after == views_.begin()) return views_.end();
        auto candidate = std::prev(after);
        return at < candidate->first + candidate->second->length ? candidate : views_.end();
    }

    pthread_mutex_t lock_;
    std::map<uintptr_t, View*> views_;  // guarded by lock_
};

// Not a static object: views may be unmapped while the process exits.
ViewTable*& ViewTablePointer() {
    static ViewTable* table = new ViewTable;
    return table;
}

ViewTable& Views() {
    ViewTable*& table = ViewTablePointer();
    if (table == nullptr) table = new ViewTable;  // only a use after the unload below gets here
    return *table;
}

}  // namespace

void ViewTableHoldForFork() { Views().HoldForFork(); }
void ViewTableReleaseAfterFork() { Views().ReleaseAfterFork(); }

namespace {

// What another process wrote into the header is trusted only as far as the file really reaches.
bool TakeSize(MappingObject& mapping) {
    struct stat status {};
    uint32_t size = mapping.file.Header().mappingSize;
    if (fstat(mapping.file.Descriptor(), &status) != 0 || size == 0 ||
        static_cast<uint64_t>(status.st_size) < kObjectPageBytes + PageRounded(size))
        return false;
    mapping.size = size;
    return true;
}

Handle InsertMapping(MappingObject* mapping) { return HandleInsert(HandleKind::kMapping, mapping); }

}  // namespace

void ReleaseViewTableIfUnused() {
    ViewTable*& table = ViewTablePointer();
    if (table != nullptr && table->Empty()) {
        delete table;
        table = nullptr;
    }
}

}  // namespace on_linux

using namespace on_linux;

// A null or empty name makes an unnamed mapping, as Windows does; its views are shared only
// within this process.
Handle MappingCreate(const char* name, uint32_t size, bool* alreadyExists) {
    if (alreadyExists != nullptr) *alreadyExists = false;
    if (size == 0) {  // Windows refuses a paging-file mapping of size 0, before the name
        errno = EINVAL;
        return nullptr;
    }
    auto* mapping = new (std::nothrow) MappingObject;
    if (mapping == nullptr) return nullptr;
    if (name == nullptr || name[0] == '\0') {
        mapping->memoryFile = memfd_create("vekipc-mapping", MFD_CLOEXEC);
        int reserved = mapping->memoryFile < 0 ? -1 : EINTR;
        while (reserved == EINTR)
            reserved = posix_fallocate(mapping->memoryFile, 0, static_cast<off_t>(PageRounded(size)));
        if (reserved != 0) {
            delete mapping;
            return nullptr;
        }
        mapping->size = size;
        return InsertMapping(mapping);
    }
    AttachResult result =
        mapping->file.Create(name, ObjectKind::kMapping, kObjectPageBytes + PageRounded(size), size, nullptr);
    if ((result != AttachResult::kCreated && result != AttachResult::kExisting) || !TakeSize(*mapping)) {
        delete mapping;
        return nullptr;
    }
    if (alreadyExists != nullptr) *alreadyExists = result == AttachResult::kExisting;
    return InsertMapping(mapping);
}

Handle MappingOpen(const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    auto* mapping = new (std::nothrow) MappingObject;
    if (mapping == nullptr) return nullptr;
    if (mapping->file.Open(name, ObjectKind::kMapping) != AttachResult::kExisting || !TakeSize(*mapping)) {
        delete mapping;
        return nullptr;
    }
    return InsertMapping(mapping);
}

void* MapView(Handle handle) {
    HandleUse use;
    if (!use.Begin(handle)) return nullptr;
    auto* mapping = use.As<MappingObject>(HandleKind::kMapping);
    if (mapping == nullptr) return nullptr;
    auto* view = new (std::nothrow) View;
    if (view == nullptr) return nullptr;
    view->length = PageRounded(mapping->size);
    bool named = mapping->memoryFile < 0;
    // Not through the handle's descriptor: the view would hold its lock, and so the name, after
    // the handle is closed.
    int descriptor = named ? mapping->file.OpenUnlocked() : mapping->memoryFile;
    off_t offset = named ? static_cast<off_t>(kObjectPageBytes) : 0;
    void* start = descriptor < 0 ? MAP_FAILED
                                 : mmap(nullptr, view->length, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, offset);
    if (named && descriptor >= 0) close(descriptor);
    if (start == MAP_FAILED) {
        delete view;
        return nullptr;
    }
    view->start = static_cast<uint8_t*>(start);
    if (named) view->guard = FaultGuardAdd(start, view->length, kObjectPageBytes, mapping->file);
    Views().Add(view);
    return start;
}

bool UnmapView(void* address) {
    if (address == nullptr) return false;
    View* view = Views().Remove(address);
    if (view == nullptr) return false;
    FaultGuardRemove(view->guard);
    munmap(view->start, view->length);
    delete view;
    return true;
}

size_t ViewSize(const void* view) {
    if (view == nullptr) return 0;
    return Views().SpanFrom(view);
}

}  // namespace vekipc::kernel
