// vekIPC for C++17: the same library as vekIPC.h, in namespace vekipc, with owners that
// release what they hold, std::chrono timeouts, std::string_view names and payloads, and
// results that carry the reason of a failure as a std::error_code. Header only; nothing here
// throws (every call is noexcept except where a std::string is built), and nothing requires
// exceptions: a Result is tested before its value is used.
//
//   auto endpoint = vekipc::Endpoint::Start("greeter");
//   if (!endpoint) return report(endpoint.error());      // e.g. vekipc::Reason::NameInUse
//   auto channel = vekipc::Channel::Open(1);
//   auto answer = channel->Request("other", "hello", std::chrono::seconds(5));
//   if (answer) use(answer->Text());
//
// Included before vekIPC.h (or instead of it), it turns the C header's short type names off
// (VEKIPC_NO_SHORT_NAMES), so that a host's own Channel or a using-directive meets none of them;
// namespace vekipc::c has the C types under their short names and the C functions. Included
// after it, the short names stay, and vekipc::c names the same types.
#ifndef VEKIPC_HPP
#define VEKIPC_HPP

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "vekIPC.hpp needs C++17 or later (-std=c++17, /std:c++17); C++14 and older hosts include vekIPC.h"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#if !defined(VEKIPC_H) && !defined(VEKIPC_NO_SHORT_NAMES)
#define VEKIPC_NO_SHORT_NAMES
#endif
#include "vekIPC.h"

namespace vekipc::c {
using Channel = ::VekIPCChannel;
using ChannelWaitHandle = ::VekIPCChannelWaitHandle;
using DisconnectNotice = ::VekIPCDisconnectNotice;
using ShareMemory = ::VekIPCShareMemory;
using SharePacket = ::VekIPCSharePacket;
using ::ChannelClose;
using ::ChannelCreate;
using ::ChannelDestroy;
using ::ChannelGetDisconnect;
using ::ChannelGetRecvPacket;
using ::ChannelGetRoomHandle;
using ::ChannelGetWaitHandle;
using ::ChannelSend;
using ::ChannelSendRequest;
using ::ChannelSendRequestSync;
using ::ChannelSendResponse;
using ::ChannelWaitForAny;
using ::ChannelWaitForEvent;
using ::ChannelWaitForRoom;
using ::CreateSharePacket;
using ::DestroySharePacket;
using ::IPCCheckActive;
using ::IPCCleanup;
using ::IPCGetName;
using ::IPCGetOpenChannels;
using ::IPCIsActive;
using ::IPCStartup;
using ::IPCTryCleanup;
using ::ShareMemoryConnect;
using ::ShareMemoryCreate;
using ::ShareMemoryDestroy;
using ::ShareMemoryDisconnect;
using ::ShareMemoryGetData;
using ::ShareMemoryGetName;
using ::ShareMemoryGetSize;
using ::ShareMemoryIsValid;
using ::ShareMemoryOpen;
}  // namespace vekipc::c

#if defined(_WIN32)
// GetLastError exactly as <windows.h> declares it, so that both may be included.
extern "C" __declspec(dllimport) unsigned long __stdcall GetLastError(void);
#else
#include <cerrno>
#endif

namespace vekipc {

// ---- Reasons -----------------------------------------------------------------------------------

// Why a call failed: each is one code of the platform's last error (docs/api.md). Compare an
// error with them: `result.error() == vekipc::Reason::NameInUse`. A failure of the kernel itself
// (a full /dev/shm, no descriptors left) carries the kernel's own code instead, errno or
// GetLastError, which compares with std::errc where the platform's category maps it.
enum class Reason {
    InvalidArgument = 1,  // null, empty or out of range
    NameTooLong,          // a name of more than 32 characters
    NotActive,            // the endpoint is not started; the segment is not connected
    AlreadyActive,        // the endpoint is started already; the segment is connected already
    NameInUse,            // a running endpoint has the name
    ChannelInUse,         // that channel id is taken
    NoFreeChannel,        // all 64 channel ids are taken
    ChannelClosed,        // the channel is closed
    PeerNotAlive,         // the endpoint asked about does not run
    TimedOut,             // the time limit ran out
    WouldBlock,           // held bytes for the target are at their bound
    PayloadTooLarge,      // the payload does not fit into a receive queue
    UnsafeNamespace,      // the folder of this user's endpoints is not this user's alone
    Busy,                 // channels still registered, or another call holds what is needed
    ObjectExists,         // a segment of that name exists
    NothingQueued,        // the list asked for is empty
    Cancelled,            // the callback ended the wait
};

namespace detail {

// The code the library sets for reason: errno values, and GetLastError values on Windows.
inline int CodeOf(Reason reason) noexcept {
#if defined(_WIN32)
#define VEKIPC_REASON_CODE(posix, windows) windows
#else
#define VEKIPC_REASON_CODE(posix, windows) posix
#endif
    static constexpr int kCodes[] = {
        VEKIPC_REASON_CODE(EINVAL, 87),         VEKIPC_REASON_CODE(ENAMETOOLONG, 206),
        VEKIPC_REASON_CODE(ENOTCONN, 21),       VEKIPC_REASON_CODE(EISCONN, 1247),
        VEKIPC_REASON_CODE(EADDRINUSE, 183),    VEKIPC_REASON_CODE(EBUSY, 170),
        VEKIPC_REASON_CODE(EMFILE, 4),          VEKIPC_REASON_CODE(ESHUTDOWN, 6),
        VEKIPC_REASON_CODE(ECONNREFUSED, 1225), VEKIPC_REASON_CODE(ETIMEDOUT, 1460),
        VEKIPC_REASON_CODE(EAGAIN, 1816),       VEKIPC_REASON_CODE(EMSGSIZE, 111),
        VEKIPC_REASON_CODE(EACCES, 5),          VEKIPC_REASON_CODE(EBUSY, 170),
        VEKIPC_REASON_CODE(EEXIST, 183),        VEKIPC_REASON_CODE(ENOMSG, 259),
        VEKIPC_REASON_CODE(ECANCELED, 1223),
    };
#undef VEKIPC_REASON_CODE
    static_assert(sizeof kCodes / sizeof kCodes[0] == static_cast<size_t>(Reason::Cancelled));
    return kCodes[static_cast<int>(reason) - 1];
}

// The category of the platform's last error.
inline const std::error_category& PlatformCategory() noexcept {
#if defined(_WIN32)
    return std::system_category();
#else
    return std::generic_category();
#endif
}

// What reason means, in the library's words; null for a value that is no reason.
inline const char* ReasonText(int reason) noexcept {
    static const char* const kText[] = {
        "invalid argument",
        "name too long",
        "endpoint not started, or segment not connected",
        "endpoint started already, or segment connected already",
        "name in use by a running endpoint",
        "channel id in use",
        "no free channel id",
        "channel closed",
        "endpoint not running",
        "timed out",
        "too much held for the target",
        "payload too large",
        "the folder of the endpoints is not this user's alone",
        "busy",
        "a segment of that name exists",
        "nothing queued",
        "cancelled by the callback",
    };
    static_assert(sizeof kText / sizeof kText[0] == static_cast<size_t>(Reason::Cancelled));
    if (reason < 1 || reason > static_cast<int>(Reason::Cancelled)) return nullptr;
    return kText[reason - 1];
}

}  // namespace detail

// The category of the codes that the library sets, as LastError() and ErrorOf() carry them: the
// value is the platform's code (errno, GetLastError), which compares with std::errc and the
// rest as the platform's own category does; the message is the library's (a name of 40
// characters is "name too long", not "File name too long"). A code that stands for two reasons
// names both; a code of the kernel's own keeps the platform's message.
class CodeCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "vekipc.code"; }
    std::string message(int value) const override {
        std::string text;
        for (int reason = 1; detail::ReasonText(reason) != nullptr; ++reason) {
            if (detail::CodeOf(static_cast<Reason>(reason)) != value) continue;
            text += (text.empty() ? "" : ", or ") + std::string(detail::ReasonText(reason));
        }
        return text.empty() ? detail::PlatformCategory().message(value) : text;
    }
    std::error_condition default_error_condition(int value) const noexcept override {
        return detail::PlatformCategory().default_error_condition(value);
    }
};

inline const std::error_category& code_category() noexcept {
    static const CodeCategory category;
    return category;
}

// The category of Reason: a condition that the platform's code of that reason is equivalent to.
class ReasonCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "vekipc"; }
    std::string message(int value) const override {
        const char* text = detail::ReasonText(value);
        return text != nullptr ? text : "unknown reason";
    }
    bool equivalent(const std::error_code& code, int condition) const noexcept override {
        if (detail::ReasonText(condition) == nullptr) return false;
        return (code.category() == code_category() || code.category() == detail::PlatformCategory() ||
                code.category() == std::system_category()) &&
               code.value() == detail::CodeOf(static_cast<Reason>(condition));
    }
};

inline const std::error_category& reason_category() noexcept {
    static const ReasonCategory category;
    return category;
}

inline std::error_condition make_error_condition(Reason reason) noexcept {
    return {static_cast<int>(reason), reason_category()};
}

}  // namespace vekipc

namespace std {
template <>
struct is_error_condition_enum<vekipc::Reason> : true_type {};
}  // namespace std

namespace vekipc {

// The platform's last error as the library left it, right after a call that failed.
inline std::error_code LastError() noexcept {
#if defined(_WIN32)
    return {static_cast<int>(GetLastError()), code_category()};
#else
    return {errno, code_category()};
#endif
}

// The code the library would set for reason, for results that this layer refuses itself.
inline std::error_code ErrorOf(Reason reason) noexcept { return {detail::CodeOf(reason), code_category()}; }

// A value, or the reason why there is none.
template <typename T>
class Result {
public:
    Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(value)) {}
    Result(std::error_code error) noexcept : error_(error) {}

    explicit operator bool() const noexcept { return value_.has_value(); }
    bool has_value() const noexcept { return value_.has_value(); }
    std::error_code error() const noexcept { return error_; }

    // Only on a result that has a value.
    T& operator*() & noexcept { return *value_; }
    const T& operator*() const& noexcept { return *value_; }
    T&& operator*() && noexcept { return std::move(*value_); }
    T* operator->() noexcept { return &*value_; }
    const T* operator->() const noexcept { return &*value_; }
    // Throws std::bad_optional_access without a value when exceptions are on.
    T& value() & { return value_.value(); }
    T&& value() && { return std::move(value_.value()); }
    T value_or(T fallback) && { return value_ ? std::move(*value_) : std::move(fallback); }

private:
    std::optional<T> value_;
    std::error_code error_;
};

// ---- Payloads, names, times -------------------------------------------------------------------

// A view of bytes to send: from text, from any contiguous container of bytes (std::vector,
// std::array, std::string), or from a pointer and a size. C++17 has no std::span.
class Bytes {
public:
    constexpr Bytes() noexcept = default;
    constexpr Bytes(const void* data, size_t size) noexcept : data_(data), size_(size) {}
    constexpr Bytes(std::string_view text) noexcept : data_(text.data()), size_(text.size()) {}
    Bytes(const std::string& text) noexcept : data_(text.data()), size_(text.size()) {}
    constexpr Bytes(const char* text) noexcept : Bytes(text != nullptr ? std::string_view(text) : std::string_view()) {}
    template <typename Container, typename = decltype(std::declval<const Container&>().data()),
              typename = std::enable_if_t<sizeof(*std::declval<const Container&>().data()) == 1>,
              typename = std::enable_if_t<!std::is_convertible_v<const Container&, std::string_view>>>
    constexpr Bytes(const Container& bytes) noexcept : data_(bytes.data()), size_(bytes.size()) {}

    constexpr const void* data() const noexcept { return data_; }
    constexpr size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }

private:
    const void* data_ = nullptr;
    size_t size_ = 0;
};

// Waits are std::chrono durations; Forever waits without a limit.
using Milliseconds = std::chrono::milliseconds;
inline constexpr Milliseconds Forever = Milliseconds::max();

namespace detail {

// Milliseconds for the C calls: rounded up, never negative, Forever (and anything that does
// not fit) as VEKIPC_INFINITE.
template <typename Rep, typename Period>
unsigned int TimeoutMs(std::chrono::duration<Rep, Period> timeout) noexcept {
    if (timeout <= timeout.zero()) return 0;
    // Compared as a floating count first, which no duration overflows.
    if (std::chrono::duration<double, std::milli>(timeout).count() >= static_cast<double>(VEKIPC_INFINITE))
        return VEKIPC_INFINITE;
    return static_cast<unsigned int>(std::chrono::ceil<Milliseconds>(timeout).count());
}

// A name as the C calls take it: NUL-terminated. One character more than any name may have is
// kept, so that the library, not this layer, refuses a name that is too long.
class Name {
public:
    explicit Name(std::string_view name) noexcept {
        size_t length = name.size() < VEKIPC_MAX_NAME + 1 ? name.size() : VEKIPC_MAX_NAME + 1;
        if (length > 0) std::memcpy(text_, name.data(), length);
        text_[length] = '\0';
    }
    const char* c_str() const noexcept { return text_; }

private:
    char text_[VEKIPC_MAX_NAME + 2] = {};
};

// A 32-byte name field of a record: no NUL when the name has all 32 characters.
inline std::string_view FieldText(const char (&field)[VEKIPC_MAX_NAME]) noexcept {
    size_t length = 0;
    while (length < VEKIPC_MAX_NAME && field[length] != '\0') ++length;
    return {field, length};
}

// Payload lengths are an int in the C calls: a larger one is refused here, not cut.
inline bool FitsLength(Bytes payload) noexcept {
    return payload.size() <= static_cast<size_t>(std::numeric_limits<int>::max());
}

// The result of a send: its sequence number, or the reason from the last error.
inline Result<uint32_t> SequenceOrError(int sequence) noexcept {
    if (sequence > 0) return static_cast<uint32_t>(sequence);
    return LastError();
}

template <typename Callback>
bool VEKIPC_CALL CallbackThunk(void* context) noexcept {
    return (*static_cast<Callback*>(context))();
}

}  // namespace detail

// ---- Records -----------------------------------------------------------------------------------

enum class Event {
    Packet = VEKIPC_EVENT_RECEIVE,
    Disconnect = VEKIPC_EVENT_DISCONNECT,
    Closed = VEKIPC_EVENT_CLOSED,
    Timeout = VEKIPC_EVENT_TIMEOUT,
    Failure = VEKIPC_EVENT_FAILURE,
};

// What a packet is: vekipc::PacketType of vekIPC.h, under the name this layer has always used.
using PacketKind = PacketType;

// A received packet, released when it goes out of scope. Empty (false) when there is none.
class Packet {
public:
    Packet() noexcept = default;
    // Takes ownership of a record from the C calls.
    explicit Packet(c::SharePacket* record) noexcept : record_(record) {}
    ~Packet() { reset(); }
    Packet(Packet&& other) noexcept : record_(other.release()) {}
    Packet& operator=(Packet&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    explicit operator bool() const noexcept { return record_ != nullptr; }

    // Only on a packet that holds a record.
    PacketKind Kind() const noexcept { return static_cast<PacketKind>(record_->type); }
    bool IsRequest() const noexcept { return record_->type == VEKIPC_REQUEST; }
    uint32_t Sequence() const noexcept { return record_->sequence; }
    uint16_t ChannelId() const noexcept { return record_->channelId; }
    std::string_view Sender() const noexcept { return detail::FieldText(record_->senderName); }
    std::string_view Target() const noexcept { return detail::FieldText(record_->targetName); }
    const void* Data() const noexcept { return record_->payload; }
    size_t Size() const noexcept { return record_->payloadLength; }
    // The payload as characters, whether or not they are text.
    std::string_view Text() const noexcept {
        return record_->payload != nullptr ? std::string_view(static_cast<const char*>(record_->payload), Size())
                                           : std::string_view();
    }

    c::SharePacket* get() const noexcept { return record_; }
    c::SharePacket* release() noexcept { return std::exchange(record_, nullptr); }
    void reset(c::SharePacket* record = nullptr) noexcept {
        if (record_ != nullptr) c::DestroySharePacket(record_);
        record_ = record;
    }

private:
    c::SharePacket* record_ = nullptr;
};

// A peer that went away, as a channel heard it.
class Notice {
public:
    explicit Notice(const c::DisconnectNotice& raw) noexcept : raw_(raw) {}
    std::string_view Peer() const noexcept { return detail::FieldText(raw_.peerName); }
    uint16_t ChannelId() const noexcept { return raw_.channelId; }
    const c::DisconnectNotice& raw() const noexcept { return raw_; }

private:
    c::DisconnectNotice raw_;
};

// ---- Channels ----------------------------------------------------------------------------------

// One channel of the process's endpoint, destroyed (closed first) when it goes out of scope.
// Every call may come from any thread; Close() from another thread ends a Wait() with
// Event::Closed and a waiting Request() with Reason::ChannelClosed.
class Channel {
public:
    Channel() noexcept = default;
    ~Channel() { reset(); }
    Channel(Channel&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)), id_(other.id_) {}
    Channel& operator=(Channel&& other) noexcept {
        if (this != &other) {
            reset();
            channel_ = std::exchange(other.channel_, nullptr);
            id_ = other.id_;
        }
        return *this;
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Opens channel id (1 to 64) of the started endpoint, or with 0 the lowest id free now,
    // whose number Id() then tells.
    static Result<Channel> Open(uint16_t id = 0) noexcept {
        if (id != 0) {
            c::Channel* channel = c::ChannelCreate(id);
            if (channel == nullptr) return LastError();
            return Channel(channel, id);
        }
        // One id after the other, so that the id is known.
        for (uint16_t next = 1; next <= VEKIPC_MAX_CHANNELS; ++next) {
            if (c::Channel* channel = c::ChannelCreate(next)) return Channel(channel, next);
            if (LastError() != Reason::ChannelInUse) return LastError();
        }
        return ErrorOf(Reason::NoFreeChannel);
    }

    explicit operator bool() const noexcept { return channel_ != nullptr; }
    uint16_t Id() const noexcept { return id_; }
    c::Channel* get() const noexcept { return channel_; }

    // Closes the channel for good; its queued packets and notices can still be taken.
    std::error_code Close() noexcept { return c::ChannelClose(channel_) ? std::error_code() : LastError(); }

    // A plain message; its sequence number once queued.
    Result<uint32_t> Send(std::string_view target, Bytes payload = {}) noexcept {
        if (!detail::FitsLength(payload)) return ErrorOf(Reason::PayloadTooLarge);
        detail::Name name(target);
        return detail::SequenceOrError(
            c::ChannelSend(channel_, name.c_str(), payload.data(), static_cast<int>(payload.size())));
    }

    // A plain message that waits for room until deadline while what is held for target is at
    // its bound, instead of failing at once with Reason::WouldBlock; Reason::TimedOut when the
    // deadline passed first. Every other refusal returns at once, as from Send.
    Result<uint32_t> SendWaitingForRoom(std::string_view target, Bytes payload,
                                        std::chrono::steady_clock::time_point deadline) noexcept {
        for (;;) {
            Result<uint32_t> sent = Send(target, payload);
            if (sent || sent.error() != Reason::WouldBlock) return sent;
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= decltype(left)::zero()) return ErrorOf(Reason::TimedOut);
            detail::Name name(target);
            if (!c::ChannelWaitForRoom(channel_, name.c_str(), static_cast<int>(payload.size()),
                                       detail::TimeoutMs(left)))
                return LastError();
        }
    }
    template <typename Rep, typename Period>
    Result<uint32_t> SendWaitingForRoom(std::string_view target, Bytes payload,
                                        std::chrono::duration<Rep, Period> timeout) noexcept {
        return SendWaitingForRoom(target, payload, std::chrono::steady_clock::now() + timeout);
    }

    // A request whose response arrives as a packet of kind Response with the same sequence.
    Result<uint32_t> SendRequest(std::string_view target, Bytes payload = {}) noexcept {
        if (!detail::FitsLength(payload)) return ErrorOf(Reason::PayloadTooLarge);
        detail::Name name(target);
        return detail::SequenceOrError(
            c::ChannelSendRequest(channel_, name.c_str(), payload.data(), static_cast<int>(payload.size())));
    }

    // The response to request, to its sender, with its sequence number.
    std::error_code Respond(const Packet& request, Bytes payload = {}) noexcept {
        return SendResponse(request.Sender(), request.Sequence(), payload).error();
    }
    Result<uint32_t> SendResponse(std::string_view target, uint32_t sequence, Bytes payload = {}) noexcept {
        if (!detail::FitsLength(payload)) return ErrorOf(Reason::PayloadTooLarge);
        detail::Name name(target);
        return detail::SequenceOrError(c::ChannelSendResponse(
            channel_, name.c_str(), payload.data(), static_cast<int>(payload.size()), static_cast<int>(sequence)));
    }

    // Sends a request and waits for its response, at most timeout.
    template <typename Rep, typename Period>
    Result<Packet> Request(std::string_view target, Bytes payload,
                           std::chrono::duration<Rep, Period> timeout) noexcept {
        return RequestWith(target, payload, detail::TimeoutMs(timeout), nullptr, nullptr);
    }
    // The same, asking keepWaiting() (a callable returning bool, that must not throw) every
    // 10 ms whether to go on; false ends the wait with Reason::Cancelled.
    template <typename Rep, typename Period, typename KeepWaiting>
    Result<Packet> Request(std::string_view target, Bytes payload, std::chrono::duration<Rep, Period> timeout,
                           KeepWaiting&& keepWaiting) noexcept {
        using Callback = std::remove_reference_t<KeepWaiting>;
        return RequestWith(target, payload, detail::TimeoutMs(timeout), &detail::CallbackThunk<Callback>,
                           const_cast<void*>(static_cast<const void*>(&keepWaiting)));
    }

    // Waits for the next event. One event may stand for several items: take them all.
    template <typename Rep, typename Period>
    Event Wait(std::chrono::duration<Rep, Period> timeout) noexcept {
        return static_cast<Event>(c::ChannelWaitForEvent(channel_, detail::TimeoutMs(timeout)));
    }
    Event Wait() noexcept { return Wait(Forever); }

    // What a host's own event loop waits on: a descriptor to poll for reading (Linux) or a
    // HANDLE (Windows), ready while Wait() would report an event at once or a packet for the
    // channel waits to be received. On readiness, Wait with a zero timeout until it times out:
    // that receives the packet, and makes the handle not ready again. The channel owns it.
    Result<c::ChannelWaitHandle> WaitHandle() const noexcept {
        c::ChannelWaitHandle handle = c::ChannelGetWaitHandle(channel_);
        if (handle == VEKIPC_NO_WAIT_HANDLE) return LastError();
        return handle;
    }
    // The same for back-pressure in such a loop: ready once a target that refused a Send with
    // Reason::WouldBlock has room for it again, until the channel sends to that target again.
    // A thread that may block uses SendWaitingForRoom instead.
    Result<c::ChannelWaitHandle> RoomHandle() const noexcept {
        c::ChannelWaitHandle handle = c::ChannelGetRoomHandle(channel_);
        if (handle == VEKIPC_NO_WAIT_HANDLE) return LastError();
        return handle;
    }

    // The oldest received packet, or an empty one.
    Packet Take() noexcept { return Packet(c::ChannelGetRecvPacket(channel_)); }
    // The oldest disconnect notice, if any.
    std::optional<Notice> TakeNotice() noexcept {
        c::DisconnectNotice raw{};
        if (!c::ChannelGetDisconnect(channel_, &raw)) return std::nullopt;
        return Notice(raw);
    }

    void reset() noexcept {
        if (channel_ != nullptr) c::ChannelDestroy(std::exchange(channel_, nullptr));
    }

private:
    Channel(c::Channel* channel, uint16_t id) noexcept : channel_(channel), id_(id) {}

    Result<Packet> RequestWith(std::string_view target, Bytes payload, unsigned int timeoutMs,
                               bool(VEKIPC_CALL* callback)(void*), void* context) noexcept {
        if (!detail::FitsLength(payload)) return ErrorOf(Reason::PayloadTooLarge);
        detail::Name name(target);
        c::SharePacket* response = nullptr;
        int sequence =
            c::ChannelSendRequestSync(channel_, name.c_str(), payload.data(), static_cast<int>(payload.size()),
                                      &response, timeoutMs, callback, context);
        if (sequence > 0) return Packet(response);
        return LastError();
    }

    c::Channel* channel_ = nullptr;
    uint16_t id_ = 0;
};

// What WaitForAny found: the event, and for Packet, Disconnect and Closed the position of its
// channel among those given (-1 after a timeout or a failure).
struct AnyEvent {
    Event event;
    int index;
};

namespace detail {
inline c::Channel* RawChannel(const Channel& channel) noexcept { return channel.get(); }
inline c::Channel* RawChannel(const Channel* channel) noexcept { return channel != nullptr ? channel->get() : nullptr; }
}  // namespace detail

// Waits on several channels at once (1 to 64, each at most once) for the first event of any, as
// ChannelWaitForAny does; channels is a contiguous container of Channel owners or of pointers to
// them (std::vector<Channel>, std::array<Channel*, 3>, {&a, &b}). Every guarantee of Wait()
// holds for each; channels with events are reported in turn. On Event::Failure, LastError()
// tells why (an empty set, more than 64, one twice or closed and destroyed).
template <typename Channels, typename Rep, typename Period>
AnyEvent WaitForAny(const Channels& channels, std::chrono::duration<Rep, Period> timeout) noexcept {
    c::Channel* raw[VEKIPC_MAX_CHANNELS];
    const size_t count = std::size(channels);
    const bool fits = count <= VEKIPC_MAX_CHANNELS;
    size_t next = 0;
    for (const auto& channel : channels) {
        if (!fits) break;
        raw[next++] = detail::RawChannel(channel);
    }
    int index = -1;
    // A set too large to copy goes on as no set at all, which the library refuses in its words.
    int event = c::ChannelWaitForAny(fits ? raw : nullptr, fits ? static_cast<int>(count) : VEKIPC_MAX_CHANNELS + 1,
                                     detail::TimeoutMs(timeout), &index);
    return {static_cast<Event>(event), index};
}
template <typename Rep, typename Period>
AnyEvent WaitForAny(std::initializer_list<const Channel*> channels,
                    std::chrono::duration<Rep, Period> timeout) noexcept {
    return WaitForAny<std::initializer_list<const Channel*>, Rep, Period>(channels, timeout);
}

// ---- Shared memory -----------------------------------------------------------------------------

// A named segment of the host's own (the ShareMemory calls): its data bytes are seen by every
// process connected to it, with no lock; its users agree on how to share them. The object is
// destroyed (disconnected first) when it goes out of scope; the segment lives on while other
// processes hold it. One object is used by one thread at a time.
class ShareMemory {
public:
    ShareMemory() noexcept = default;
    ~ShareMemory() { reset(); }
    ShareMemory(ShareMemory&& other) noexcept : memory_(std::exchange(other.memory_, nullptr)) {}
    ShareMemory& operator=(ShareMemory&& other) noexcept {
        if (this != &other) {
            reset();
            memory_ = std::exchange(other.memory_, nullptr);
        }
        return *this;
    }
    ShareMemory(const ShareMemory&) = delete;
    ShareMemory& operator=(const ShareMemory&) = delete;

    // A new segment of size data bytes, all zero; Reason::ObjectExists when one of that name
    // exists, in any process.
    static Result<ShareMemory> Create(std::string_view name, uint32_t size) {
        c::ShareMemory* memory = c::ShareMemoryCreate(std::string(name).c_str(), size);
        if (memory == nullptr) return LastError();
        return ShareMemory(memory);
    }
    // The existing segment name; the kernel's "no such file" when there is none.
    static Result<ShareMemory> Open(std::string_view name) {
        c::ShareMemory* memory = c::ShareMemoryOpen(std::string(name).c_str());
        if (memory == nullptr) return LastError();
        return ShareMemory(memory);
    }

    explicit operator bool() const noexcept { return memory_ != nullptr; }
    bool IsConnected() const noexcept { return memory_ != nullptr && c::ShareMemoryIsValid(memory_); }
    // The name of the last create or connect, also after a disconnect.
    std::string_view Name() const noexcept {
        const char* name = memory_ != nullptr ? c::ShareMemoryGetName(memory_) : nullptr;
        return name != nullptr ? std::string_view(name) : std::string_view();
    }
    // The data size as the creator wrote it, read from the shared bytes now; 0 when not connected.
    uint32_t Size() const noexcept { return memory_ != nullptr ? c::ShareMemoryGetSize(memory_) : 0; }
    // The first data byte, 4-byte aligned, valid while connected; null when not connected.
    void* Data() const noexcept { return memory_ != nullptr ? c::ShareMemoryGetData(memory_) : nullptr; }

    // Unmaps the segment; Data() pointers are invalid from here on. Connect() attaches again.
    std::error_code Disconnect() noexcept {
        return c::ShareMemoryDisconnect(memory_) ? std::error_code() : LastError();
    }
    std::error_code Connect(std::string_view name) {
        return c::ShareMemoryConnect(memory_, std::string(name).c_str()) ? std::error_code() : LastError();
    }

    c::ShareMemory* get() const noexcept { return memory_; }
    void reset() noexcept {
        if (memory_ != nullptr) c::ShareMemoryDestroy(std::exchange(memory_, nullptr));
    }

private:
    explicit ShareMemory(c::ShareMemory* memory) noexcept : memory_(memory) {}

    c::ShareMemory* memory_ = nullptr;
};

// ---- The endpoint ------------------------------------------------------------------------------

// The process's one endpoint, cleaned up when the object that started it goes out of scope.
// Channels may outlive it: they are closed by the clean-up and destroyed by their own owners.
class Endpoint {
public:
    Endpoint() noexcept = default;
    ~Endpoint() { Cleanup(); }
    Endpoint(Endpoint&& other) noexcept : started_(std::exchange(other.started_, false)) {}
    Endpoint& operator=(Endpoint&& other) noexcept {
        if (this != &other) {
            Cleanup();
            started_ = std::exchange(other.started_, false);
        }
        return *this;
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Becomes the endpoint name (1 to 32 characters).
    static Result<Endpoint> Start(std::string_view name) noexcept {
        detail::Name text(name);
        if (!c::IPCStartup(text.c_str())) return LastError();
        return Endpoint(true);
    }

    // Whether an endpoint of that name runs, in any process.
    static bool IsRunning(std::string_view name) noexcept { return c::IPCCheckActive(detail::Name(name).c_str()); }

    explicit operator bool() const noexcept { return started_; }
    // The running name; empty once cleaned up.
    std::string_view Name() const noexcept {
        const char* name = started_ ? c::IPCGetName() : nullptr;
        return name != nullptr ? std::string_view(name) : std::string_view();
    }

    // Hands every packet already accepted to its target (a full ring gets at most a second), then
    // stops the endpoint and waits for its threads, as IPCCleanup does.
    std::error_code Cleanup() noexcept {
        if (!std::exchange(started_, false)) return ErrorOf(Reason::NotActive);
        return c::IPCCleanup() ? std::error_code() : LastError();
    }

private:
    explicit Endpoint(bool started) noexcept : started_(started) {}

    bool started_ = false;
};

}  // namespace vekipc

#endif  // VEKIPC_HPP
