// list: the endpoints that run in this user's namespace. Every endpoint holds its liveness mutex
// NAME + "_ACTIVE_MUTEX" while it runs, so the names of those objects are the candidates; an
// object can outlive its endpoint for a while (a process killed mid-way, a holder that has not
// let go yet), so each candidate is asked whether it is alive before it is listed. Beside each
// name go the channels that the endpoint publishes open (an endpoint built without this library
// publishes none). A stand-in of vekipc-bridge for an endpoint of another machine holds
// NAME + "_BRIDGE_STAND_IN", a segment whose data names that endpoint and its bridge; such names
// are listed as stand-ins.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"
#include "endpoint.h"
#include "platform.h"
#include "text.h"

namespace vekipc::cli {

namespace {

// The ids of the bits, in ascending order.
std::vector<int> ChannelIds(uint64_t openChannels) {
    std::vector<int> ids;
    for (int id = 1; id <= VEKIPC_MAX_CHANNELS; ++id)
        if ((openChannels >> (id - 1)) & 1) ids.push_back(id);
    return ids;
}

// "1-3,9": runs of ids as ranges.
std::string RangesOf(const std::vector<int>& ids) {
    std::string text;
    for (size_t i = 0; i < ids.size();) {
        size_t end = i;
        while (end + 1 < ids.size() && ids[end + 1] == ids[end] + 1) ++end;
        if (!text.empty()) text += ',';
        text += std::to_string(ids[i]);
        if (end > i) text += '-' + std::to_string(ids[end]);
        i = end + 1;
    }
    return text.empty() ? "none" : text;
}

// The remote endpoint and bridge a stand-in stands for; false for every other endpoint.
bool StandInOf(const std::string& name, std::string* endpoint, std::string* bridge) {
    ShareMemory* marker = ShareMemoryOpen((name + "_BRIDGE_STAND_IN").c_str());
    if (marker == nullptr) return false;
    const char* data = static_cast<const char*>(ShareMemoryGetData(marker));
    std::string text(data != nullptr ? data : "",
                     data != nullptr ? std::min<uint32_t>(ShareMemoryGetSize(marker), 64) : 0);
    ShareMemoryDestroy(marker);
    size_t first = text.find('\n');
    size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second == std::string::npos) return false;
    *endpoint = text.substr(0, first);
    *bridge = text.substr(first + 1, second - first - 1);
    return true;
}

}  // namespace

int RunList(const ListOptions& options) {
    std::vector<std::string> names = LivenessObjectNames();
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // JSON is one array of objects, [] when nothing runs, so that a script always gets a value.
    std::string objects;
    for (const std::string& name : names) {
        if (!IPCCheckActive(name.c_str())) continue;
        uint64_t openChannels = 0;
        bool published = IPCGetOpenChannels(name.c_str(), &openChannels);
        std::string endpoint, bridge;
        bool standIn = StandInOf(name, &endpoint, &bridge);
        if (!options.json) {
            std::string line = name + "\tchannels " + (published ? RangesOf(ChannelIds(openChannels)) : "unknown");
            if (standIn) line += " (stand-in of '" + endpoint + "' on bridge '" + bridge + "')";
            PrintLine(line);
            continue;
        }
        nlohmann::ordered_json object = {{"name", name}};
        if (published) object["channels"] = ChannelIds(openChannels);
        if (standIn) object["stand_in"] = {{"endpoint", endpoint}, {"bridge", bridge}};
        objects += (objects.empty() ? "" : ",") + JsonLine(object);
    }
    if (options.json) PrintLine("[" + objects + "]");
    return kStatusOk;
}

}  // namespace vekipc::cli
