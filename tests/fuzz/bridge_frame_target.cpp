/*
 * Parses one input as a bundle and again as a single record, then traps if an accepted result
 * breaks a limit or does not serialize back to the same bytes. Input that neither parser accepts
 * passes.
 */
#include "bridge_frame_target.h"

#include <string>
#include <vector>

#include "frame.h"

namespace vekipc::fuzz {

namespace {

void Require(bool holds) {
    if (!holds) __builtin_trap();
}

void RequireCarried(const bridge::Record& record) {
    Require(bridge::IsCarriedName(record.source) || bridge::IsStandInReport(record.kind));
    if (record.kind != bridge::RecordKind::Packet) return;
    Require(bridge::IsCarriedName(record.target));
    Require(record.channel >= 1 && record.channel <= bridge::kMaxChannel);
    Require(record.type <= static_cast<uint32_t>(bridge::PacketKind::Response));
    Require(record.payload.size() <= bridge::kMaxPayload && record.pairSequence != 0);
}

}  // namespace

int BridgeFrame(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    bridge::BundleHeader header;
    std::vector<bridge::Record> records;
    if (bridge::ParseBundle(data, size, &header, &records)) {
        Require(bridge::IsBridgeName(header.bridge));
        std::string again;
        bridge::AppendBundleHeader(again, header);
        for (const bridge::Record& record : records) {
            RequireCarried(record);
            // RequireCarried lets a report through without a carried source name, so a bundle has
            // to rule reports out here.
            Require(!bridge::IsStandInReport(record.kind));
            bridge::AppendRecord(again, record);
        }
        Require(again == bytes);
    }
    bridge::Record record;
    if (bridge::ParseRecord(data, size, &record)) {
        RequireCarried(record);
        std::string again;
        bridge::AppendRecord(again, record);
        Require(again == bytes);
    }
    // The cast keeps the comparison signed, so a zero or negative result passes. With the minimum
    // below, a 3-byte input must not yield any positive length.
    long length = bridge::LinkRecordSize(data, size);
    Require(length <= static_cast<long>(size));
    if (length > 0) Require(length >= 4);
    return 0;
}

}  // namespace vekipc::fuzz
