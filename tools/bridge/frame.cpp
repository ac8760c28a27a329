#include "frame.h"

namespace vekipc::bridge {

namespace {

void PutU8(std::string& out, uint8_t value) { out.push_back(static_cast<char>(value)); }
void PutUnsigned(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
// The length goes into a single byte, so a name must stay below 256 bytes; the limits of 32 and 16
// keep it there.
void PutName(std::string& out, const std::string& name) {
    PutU8(out, static_cast<uint8_t>(name.size()));
    out += name;
}

// Reads forward through bytes it was given; every read checks what is left first.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Unsigned(uint64_t* value, int bytes) {
        // at_ never passes size_, so this subtraction cannot wrap, while adding a large count to
        // at_ could. On false neither the position nor *value has changed.
        if (size_ - at_ < static_cast<size_t>(bytes)) return false;
        uint64_t result = 0;
        for (int i = 0; i < bytes; ++i) result |= static_cast<uint64_t>(data_[at_ + i]) << (8 * i);
        at_ += bytes;
        *value = result;
        return true;
    }
    template <typename T>
    bool Read(T* value) {
        uint64_t wide = 0;
        if (!Unsigned(&wide, sizeof(T))) return false;
        *value = static_cast<T>(wide);
        return true;
    }
    bool Bytes(std::string* out, size_t count) {
        if (size_ - at_ < count) return false;
        out->assign(reinterpret_cast<const char*>(data_ + at_), count);
        at_ += count;
        return true;
    }
    // When the bytes run short the length byte is already consumed, so a reader that failed once
    // is not used further.
    bool Name(std::string* out) {
        uint8_t length = 0;
        return Read(&length) && Bytes(out, length);
    }
    bool AtEnd() const { return at_ == size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Decides the layout after the source name: kinds listed here carry a target and a pair number,
// Alive and Gone end at the source. Writer and reader both ask it, so the two stay in step.
bool HasPair(RecordKind kind) {
    return kind == RecordKind::Packet || kind == RecordKind::Ack || kind == RecordKind::Sync ||
           kind == RecordKind::Reset || IsStandInReport(kind);
}

bool ReadRecord(Reader& in, Record* record) {
    uint8_t kind = 0;
    // The range is checked before the cast, with Forwarded as the upper bound: a kind added behind
    // it is refused until this line names the new last one.
    if (!in.Read(&kind) || kind < 1 || kind > static_cast<uint8_t>(RecordKind::Forwarded)) return false;
    record->kind = static_cast<RecordKind>(kind);
    if (!in.Name(&record->source)) return false;
    if (HasPair(record->kind) && !in.Name(&record->target)) return false;
    bool sourceNeeded = !IsStandInReport(record->kind);
    if (sourceNeeded ? !IsCarriedName(record->source) : !record->source.empty()) return false;
    if (HasPair(record->kind) && !IsCarriedName(record->target)) return false;
    if (HasPair(record->kind) && !in.Read(&record->pairSequence)) return false;
    if (record->kind != RecordKind::Packet) return true;
    uint32_t length = 0;
    if (!in.Read(&record->channel) || !in.Read(&record->type) || !in.Read(&record->sequence) || !in.Read(&length))
        return false;
    if (record->channel < 1 || record->channel > kMaxChannel) return false;
    if (record->type > static_cast<uint32_t>(PacketKind::Response)) return false;
    // Packets of a pair count from 1, so 0 is refused here, though other kinds may carry it
    // (Refused uses 0 for an ended target). The payload limit is tested before Bytes copies
    // anything.
    if (record->pairSequence == 0 || length > kMaxPayload) return false;
    return in.Bytes(&record->payload, length);
}

}  // namespace

bool IsStandInReport(RecordKind kind) {
    return kind == RecordKind::Delivered || kind == RecordKind::Refused || kind == RecordKind::Talked ||
           kind == RecordKind::Uncarried || kind == RecordKind::Held || kind == RecordKind::Forwarded;
}

bool IsCarriedName(std::string_view name) {
    if (name.empty() || name.size() > kMaxEndpointName) return false;
    for (char c : name)
        if (c == '\0' || c == '@') return false;
    return true;
}

bool IsBridgeName(std::string_view name) {
    if (name.empty() || name.size() > kMaxBridgeName) return false;
    for (char c : name) {
        // Plain ASCII ranges, independent of the locale. They also shut out '.', '*', '>' and
        // spaces, which have a meaning of their own in NATS subjects.
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!word) return false;
    }
    return true;
}

std::string StandInName(std::string_view endpoint, std::string_view bridge) {
    if (!IsCarriedName(endpoint) || !IsBridgeName(bridge)) return {};
    // The parts can each be valid and still not fit together: 30 characters with a one-letter
    // bridge make 32 and pass, 31 make 33 and give an empty string.
    if (endpoint.size() + 1 + bridge.size() > kMaxEndpointName) return {};
    return std::string(endpoint) + "@" + std::string(bridge);
}

bool SplitStandInName(std::string_view name, std::string* endpoint, std::string* bridge) {
    // Splits at the last '@'. With "a@b@c" the left part is "a@b", which StandInName refuses
    // because of its own '@', so a second one never slips through.
    size_t at = name.rfind('@');
    if (at == std::string_view::npos) return false;
    std::string_view left = name.substr(0, at), right = name.substr(at + 1);
    if (StandInName(left, right).empty()) return false;
    *endpoint = std::string(left);
    *bridge = std::string(right);
    return true;
}

void AppendBundleHeader(std::string& out, const BundleHeader& header) {
    PutUnsigned(out, kBundleMagic, 4);
    PutName(out, header.bridge);
    PutUnsigned(out, header.instance, 8);
}

void AppendRecord(std::string& out, const Record& record) {
    if (record.kind == RecordKind::Packet) {
        AppendPacketRecord(out, record, record.payload.data(), static_cast<uint32_t>(record.payload.size()));
        return;
    }
    PutU8(out, static_cast<uint8_t>(record.kind));
    PutName(out, record.source);
    if (!HasPair(record.kind)) return;
    PutName(out, record.target);
    PutUnsigned(out, record.pairSequence, 8);
}

void AppendPacketRecord(std::string& out, const Record& record, const void* payload, uint32_t length) {
    PutU8(out, static_cast<uint8_t>(RecordKind::Packet));
    PutName(out, record.source);
    PutName(out, record.target);
    PutUnsigned(out, record.pairSequence, 8);
    PutUnsigned(out, record.channel, 2);
    PutUnsigned(out, record.type, 4);
    PutUnsigned(out, record.sequence, 4);
    PutUnsigned(out, length, 4);
    if (length != 0) out.append(static_cast<const char*>(payload), length);
}

void AppendLinkRecord(std::string& out, const Record& record) {
    // An index, not a pointer, since appending may move the string's memory. Four bytes are
    // reserved, the record is written, then its size is filled in: an Alive record for "ab" takes
    // 1 + 1 + 2 = 4 bytes, so the word says 4 and the string grows by 8.
    size_t at = out.size();
    PutUnsigned(out, 0, 4);
    AppendRecord(out, record);
    uint32_t length = static_cast<uint32_t>(out.size() - at - 4);
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
}

bool ParseBundle(const uint8_t* data, size_t size, BundleHeader* header, std::vector<Record>* records) {
    Reader in(data, size);
    uint32_t magic = 0;
    BundleHeader parsed;
    if (!in.Read(&magic) || magic != kBundleMagic) return false;
    if (!in.Name(&parsed.bridge) || !IsBridgeName(parsed.bridge) || !in.Read(&parsed.instance)) return false;
    // Collected apart and moved out only at the end, so a bad last record leaves the caller's
    // header and list as they were. A header with no records behind it is a valid, empty bundle.
    std::vector<Record> list;
    while (!in.AtEnd()) {
        Record record;
        if (!ReadRecord(in, &record) || IsStandInReport(record.kind)) return false;
        list.push_back(std::move(record));
    }
    *header = std::move(parsed);
    *records = std::move(list);
    return true;
}

bool ParseRecord(const uint8_t* data, size_t size, Record* record) {
    Reader in(data, size);
    Record parsed;
    if (!ReadRecord(in, &parsed) || !in.AtEnd()) return false;
    *record = std::move(parsed);
    return true;
}

long LinkRecordSize(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t length = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                      static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    // The largest record: a packet of the largest payload with two full names.
    constexpr uint32_t kLargest = 1 + 33 + 33 + 8 + 2 + 4 + 4 + 4 + kMaxPayload;
    // Checked before waiting for more bytes, or a reader would keep buffering for a record that
    // can never be valid. The bound comes to 89 + 524192 = 524281 bytes.
    if (length == 0 || length > kLargest) return -1;
    // With a length of 20 and 10 bytes buffered this gives 0; once 24 are there the result is 24,
    // the amount to take off the front.
    if (size - 4 < length) return 0;
    return static_cast<long>(length) + 4;
}

}  // namespace vekipc::bridge
