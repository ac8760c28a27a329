// Runs this program again as a child process and waits for it.
#pragma once

#include <string>
#include <vector>

namespace vekipc::tools {

// The child's exit status, or -1 when it could not be started.
int RunSelf(const std::vector<std::string>& args);

int CurrentProcessId();

}  // namespace vekipc::tools
