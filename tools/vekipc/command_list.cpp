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
    // JSON is one array of objects, [] when nothing runs, so that a script always gets a value.
    std::string objects;
    for (const std::string& name : names) {
        if (!IPCCheckActive(name.c_str())) continue;
        if (!options.json) {
            PrintLine(name);
            continue;
        }
        objects += (objects.empty() ? "" : ",") + JsonLine({{"name", name}});
    }
    if (options.json) PrintLine("[" + objects + "]");
    return kStatusOk;
}

}  // namespace vekipc::cli
