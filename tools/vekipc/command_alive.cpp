/*
 * Asks the library about each name in turn and succeeds only if every one is alive; quiet drops
 * the output, yet all the names are still checked.
 */
#include <vekIPC.h>

#include "commands.h"
#include "endpoint.h"
#include "text.h"

namespace vekipc::cli {

int RunAlive(const AliveOptions& options) {
    bool all = true;
    for (const std::string& name : options.names) {
        bool alive = IPCCheckActive(name.c_str());
        all = all && alive;
        if (options.quiet) continue;
        if (options.json) {
            PrintLine(JsonLine({{"name", name}, {"alive", alive}}));
        } else {
            PrintLine(name + (alive ? " is alive" : " is not running"));
        }
    }
    return all ? kStatusOk : kStatusFailed;
}

}  // namespace vekipc::cli
