// What Program needs from each platform: a child with three pipes, and its end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "program.h"

namespace vekipc::tooltest {

struct ProgramHandles;

// Null when the program cannot be started.
ProgramHandles* SpawnProgram(const std::string& path, const std::vector<std::string>& args);
// Bytes from the child's standard output (which 1) or error (2); 0 or less at their end.
long ReadProgramOutput(ProgramHandles* handles, int which, char* buffer, size_t size);
bool WriteProgramInput(ProgramHandles* handles, std::string_view bytes);
void CloseProgramInput(ProgramHandles* handles);
// Exit status (kSignalled + N after signal N), or -1 when the child still runs after timeoutMs.
int WaitForProgram(ProgramHandles* handles, uint32_t timeoutMs);
bool SignalProgram(ProgramHandles* handles, int signal);
// Ends the child at once and reaps it.
void KillProgram(ProgramHandles* handles);
// Closes what is left; the child has ended and both readers are done. Null is allowed.
void ReleasePlatform(ProgramHandles* handles);

}  // namespace vekipc::tooltest
