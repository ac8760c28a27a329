/*
 * Checks imports and allow-list lines and adds them to an Options that may already hold entries.
 * Command line and file both go through AddImport, so the same rules bind both. Errors come back
 * as text, empty meaning success; reading stops at the first bad line, and entries added before it
 * stay.
 */
#include "options.h"

#include <fstream>
#include <sstream>

#include "frame.h"

namespace vekipc::bridge {

std::string AddImport(const std::string& text, Options* options) {
    Import import;
    if (!SplitStandInName(text, &import.endpoint, &import.bridge))
        return "'" + text + "' is not ENDPOINT@BRIDGE within 32 characters (bridge: 1 to 16 of A-Z a-z 0-9 _ -)";
    import.standIn = text;
    options->imports.push_back(import);
    return {};
}

std::string ReadAllowList(const std::string& path, Options* options) {
    std::ifstream file(path);
    if (!file) return "cannot read the allow-list " + path;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string verb, name, extra;
        // Blank and comment-only lines are skipped but already counted, so reported line numbers
        // match the file.
        if (!(words >> verb)) continue;
        std::string where = path + ":" + std::to_string(number) + ": ";
        // Exactly two words are accepted: a third one that can be read is an error.
        if (!(words >> name) || (words >> extra)) return where + "expected 'export NAME' or 'import NAME@BRIDGE'";
        if (verb == "export") {
            if (!IsCarriedName(name)) return where + "'" + name + "' is not an endpoint name a bridge can carry";
            options->exports.insert(name);
        } else if (verb == "import") {
            std::string problem = AddImport(name, options);
            if (!problem.empty()) return where + problem;
        } else {
            return where + "unknown word '" + verb + "'";
        }
    }
    return {};
}

}  // namespace vekipc::bridge
