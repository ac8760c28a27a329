// What bridges and their stand-ins say to each other over NATS, and what a bridge says with its
// stand-ins over their sockets: records in one binary form. A NATS message (a bundle) is a
// header that names the sending bridge (a stand-in publishes under its bridge's name and run)
// and its run, then records; a stand-in's socket carries one record at a time behind its
// length. Everything read from either place is hostile until ParseBundle or ParseRecord has
// checked every name, number and length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vekipc::bridge {

// The library's limits, which a record from the network must keep.
constexpr size_t kMaxEndpointName = 32;
constexpr size_t kMaxBridgeName = 16;
constexpr uint16_t kMaxChannel = 64;
constexpr uint32_t kMaxPayload = 524192;
constexpr uint32_t kBundleMagic = 0x31424B56;  // "VKB1" as read little-endian

// Ack, Reset and Gone also go from a bridge to the stand-in that publishes the pairs they name.
enum class RecordKind : uint8_t {
    Packet = 1,      // a packet from source (on the sending side) to target (on the receiving side)
    Ack = 2,         // target's packets from source arrived through pairSequence (credit back)
    Sync = 3,        // source sent target packets through pairSequence
    Reset = 4,       // the packets from target to source lost some: the pair starts again
    Alive = 5,       // source is an exported endpoint that runs (heartbeat)
    Gone = 6,        // source has ended: its stand-ins go
    Delivered = 7,   // stand-in to bridge: the packets for target were handed on through pairSequence
    Refused = 8,     // stand-in to bridge: target refused pairSequence of the packets handed to it, or ended (0)
    Talked = 9,      // stand-in to bridge: local sender target published its first packet through it
    Uncarried = 10,  // stand-in to bridge: pairSequence packets of sender target dropped, its name too long
    Held = 11,       // stand-in to bridge: pairSequence packets of sender target published, not yet acknowledged
    Forwarded = 12,  // stand-in (target) to bridge: pairSequence more packets published
};

enum class PacketKind : uint32_t { Send = 0, Request = 1, Response = 2 };

struct Record {
    RecordKind kind = RecordKind::Packet;
    std::string source;
    std::string target;
    uint16_t channel = 0;
    uint32_t type = 0;
    uint32_t sequence = 0;
    uint64_t pairSequence = 0;
    std::string payload;
};

struct BundleHeader {
    std::string bridge;
    uint64_t instance = 0;  // a number drawn at the bridge's start: a new run, new pair numbers
};

// A stand-in's own records, which name only their target (their source is the stand-in) and
// never come from the network.
bool IsStandInReport(RecordKind kind);
// An endpoint name as the library takes it and a bridge can carry: 1 to 32 bytes, no NUL, and
// no '@', so that a stand-in's name is never forwarded again (no loops through three bridges).
bool IsCarriedName(std::string_view name);
// A bridge name, which becomes part of NATS subjects: 1 to 16 of [A-Za-z0-9_-].
bool IsBridgeName(std::string_view name);
// "endpoint@bridge", or empty when that does not fit the library's 32 characters.
std::string StandInName(std::string_view endpoint, std::string_view bridge);
// Splits "endpoint@bridge"; false when the text is not of that form with valid parts.
bool SplitStandInName(std::string_view name, std::string* endpoint, std::string* bridge);

void AppendBundleHeader(std::string& out, const BundleHeader& header);
void AppendRecord(std::string& out, const Record& record);
// A packet whose payload lies elsewhere (the record's own is not read): one copy less.
void AppendPacketRecord(std::string& out, const Record& record, const void* payload, uint32_t length);
// A record behind its u32 length, as a stand-in's socket carries it.
void AppendLinkRecord(std::string& out, const Record& record);

// Every record of a bundle, or false (and nothing kept) when any byte is out of line.
bool ParseBundle(const uint8_t* data, size_t size, BundleHeader* header, std::vector<Record>* records);
// One record that fills exactly size bytes.
bool ParseRecord(const uint8_t* data, size_t size, Record* record);

// The length of the link record at the front of a buffer: 0 while it is incomplete, -1 when
// the length is impossible; else the bytes of its length word and body.
long LinkRecordSize(const uint8_t* data, size_t size);

}  // namespace vekipc::bridge
