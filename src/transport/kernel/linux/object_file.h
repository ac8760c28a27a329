// A named object's file in the namespace directory, and the locking that makes the object live
// exactly as long as some process holds a handle to it, kill -9 included.
//
// Byte 0 of the file carries open-file-description locks, which the kernel drops the moment
// their holder's descriptor goes, crash or not: a read lock means "holds a handle", a write lock
// "alone, initialising or deleting". Files are only ever unlinked, never renamed, and only by a
// holder of the write lock that has checked after locking that the file is still linked; so the
// name of a file on which anyone holds a read lock always leads to that very file. A file that
// nobody holds a lock on belongs to holders that died: it is removed, and a create makes a new
// file in its place, never reusing the old one, whose memory views may still map (on Windows too
// a view keeps a mapping's bytes but not its name, which goes with the last handle).
// Every descriptor is O_CLOEXEC: a child that inherited one would keep the object alive. A lock
// lives as long as its open file description, and a mapping made through a descriptor holds that
// description: memory that may stay mapped after its handle closes is therefore mapped through
// a description of its own that carries no lock (OpenUnlocked).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vekipc::kernel::on_linux {

enum class ObjectKind : uint16_t { kMutex = 1, kSemaphore = 2, kMapping = 3, kLoopEvent = 4 };

// A file beside an object's, named after it with this suffix, that lives exactly as long as the
// object: whoever removes the object's file removes it first, under the same write lock (a loop
// event's FIFO). No object's file name ends so: the escaping writes '~' as %7E.
inline constexpr char kCompanionSuffix[] = "~fifo";

// The first bytes of every object file, written by the creator under the write lock before it
// sets ready, and never changed afterwards. The rest of the first page holds the mutex or
// semaphore state; a mapping's bytes start at the second page.
struct ObjectFileHeader {
    uint32_t magic;
    uint16_t layout;
    uint16_t kind;         // ObjectKind; one namespace for all kinds, as on Windows
    uint32_t mappingSize;  // a mapping's size as its creator asked for it; 0 for the others
    uint32_t ready;        // 1 once everything else is written; 0 after a creator died half-way
    // Drawn by the creator for this object alone: a file system may give a new file the inode
    // number of one just removed, and the pair still tells the two apart. 0 in older files.
    uint64_t instance;
    uint8_t reserved[40];
};
static_assert(sizeof(ObjectFileHeader) == 64, "object file layout");

constexpr size_t kObjectPageBytes = 4096;
constexpr size_t kObjectBodyOffset = sizeof(ObjectFileHeader);

enum class AttachResult { kCreated, kExisting, kNotFound, kWrongKind, kFailed };

// Writes a new object's state while the creator holds the write lock; false abandons the create.
class ObjectBodyWriter {
public:
    virtual bool WriteBody(int descriptor) = 0;

protected:
    ~ObjectBodyWriter() = default;
};

// One descriptor on an object file with its read lock: one handle's hold on it.
class ObjectFile {
public:
    ObjectFile() = default;
    ~ObjectFile() { Close(); }
    ObjectFile(const ObjectFile&) = delete;
    ObjectFile& operator=(const ObjectFile&) = delete;

    // Creates the object, or attaches to the live one of that kind (kExisting). fileBytes is the
    // whole file's size; body may be null.
    AttachResult Create(const char* name, ObjectKind kind, size_t fileBytes, uint32_t mappingSize,
                        ObjectBodyWriter* body);
    // Attaches to the live object of that kind.
    AttachResult Open(const char* name, ObjectKind kind);
    // A new descriptor on the same file, without a lock, for mmap; the caller closes it. -1 on failure.
    int OpenUnlocked() const;
    // Lets go; the last holder removes the file.
    void Close();
    // Whether some holder keeps the file of descriptor (one that carries no lock of ours, such as
    // OpenUnlocked gives) alive now: a read lock on it. A write lock means it is being removed.
    static bool HeldByOthers(int descriptor);
    // Whether name leads to the object that seen is or was on, and a holder keeps it: a look
    // through a descriptor of its own, read-only and without a lock, so that its close is no
    // news for the processes that watch the namespace for closes (CloseWatch).
    static bool HeldAsSeen(const char* name, const ObjectFile& seen);
    // Removes every file of the namespace directory that no process holds a lock on: what holders
    // that died without closing left behind. A creator or opener that meets such a file at that
    // moment finds it unlinked or locked after taking its own lock, and tries again. Files that
    // this process holds are passed over unopened.
    static void RemoveOrphans();

    bool IsOpen() const { return descriptor_ >= 0; }
    int Descriptor() const { return descriptor_; }
    const ObjectFileHeader& Header() const { return header_; }
    const std::string& FileName() const { return fileName_; }
    dev_t Device() const { return device_; }
    ino_t Inode() const { return inode_; }
    // Whether this handle is on the object that other is or was on (a closed handle keeps what
    // it was on).
    bool IsSameObject(const ObjectFile& other) const {
        return descriptor_ >= 0 && device_ == other.device_ && inode_ == other.inode_ &&
               header_.instance == other.header_.instance;
    }

private:
    void Adopt(int descriptor, const struct stat& status, const std::string& fileName, const ObjectFileHeader& header);

    int descriptor_ = -1;
    int heldSlot_ = -1;     // this hold's slot in the record of files the process holds, or -1
    pid_t attachedBy_ = 0;  // the process whose handle this is; a forked child's copy only closes
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string fileName_;
    ObjectFileHeader header_{};
};

// In a forked child, at the fork: lets go of the child's copy of every descriptor that holds an
// object alive (with a read lock), so that a parent that ends takes its objects with it, whatever
// its threads held at the fork (a probe's handle, say). The parent's holds stay as they are.
void ReleaseHoldsAfterFork();

}  // namespace vekipc::kernel::on_linux
