#pragma once

// What the memory benchmarks read of a process's memory: fields of /proc/self/status.
#include <cstdlib>
#include <fstream>
#include <string>

// A field of /proc/self/status in KiB; 0 where /proc is not there.
inline long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return 0;
}

// The peak resident size of this process so far, in KiB.
inline long peakKiB() { return statusKiB("VmHWM"); }
