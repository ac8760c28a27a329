// list: the endpoints that run in this user's namespace. Every endpoint holds its liveness mutex
// NAME + "_ACTIVE_MUTEX" while it runs, so the names of those objects are the candidates; an
// object can outlive its endpoint for a while (a process killed mid-way, a holder that has not
// let go yet), so each candidate is asked whether it is alive before it is listed.
#include <algorithm>

#include "commands.h"
#include "endpoint.h"
#include "platform.h"
#include "text.h"

namespace vekipc::cli {

int RunList(const ListOptions& options) {
    std::vector<std::string> names = LivenessObjectNames();
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
        if (!IPCCheckActive(name.c_str())) continue;
        PrintLine(options.json ? JsonLine({{"name", name}}) : name);
    }
    return kStatusOk;
}

}  // namespace vekipc::cli
