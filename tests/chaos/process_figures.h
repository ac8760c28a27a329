// What a test process holds of the system, for the leak checks of the chaos suite and the soak:
// open kernel handles (Windows) or file descriptors (Linux), and resident memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace vekipc::test {

inline size_t OpenHandleCount() {
#ifdef _WIN32
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? count : 0;
#else
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    size_t count = 0;
    while (dirent* entry = readdir(directory))
        if (entry->d_name[0] != '.') ++count;
    closedir(directory);
    return count - 1;  // the directory's own descriptor
#endif
}

// What the open descriptors lead to, as "descriptor target" pairs separated by commas, for a leak report to name the
// leaked object. Empty on Windows, where handles have no such listing.
inline std::string OpenHandleTargets() {
    std::string targets;
#ifndef _WIN32
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return targets;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(directory)) continue;
        char target[512];
        ssize_t length = readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target, sizeof target - 1);
        if (length < 0) continue;
        target[length] = '\0';
        if (!targets.empty()) targets += ", ";
        targets += std::string(entry->d_name) + " " + target;
    }
    closedir(directory);
#endif
    return targets;
}

// Threads of this process; 0 where the platform does not say.
inline size_t ThreadCount() {
    size_t count = 0;
#ifndef _WIN32
    DIR* directory = opendir("/proc/self/task");
    if (directory == nullptr) return 0;
    while (dirent* entry = readdir(directory))
        if (entry->d_name[0] != '.') ++count;
    closedir(directory);
#endif
    return count;
}

// Resident memory in KiB; 0 where the platform does not say.
inline size_t ResidentKiB() {
#ifdef _WIN32
    return 0;
#else
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long total = 0, resident = 0;
    int read = std::fscanf(statm, "%lu %lu", &total, &resident);
    std::fclose(statm);
    return read == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024 : 0;
#endif
}

}  // namespace vekipc::test
