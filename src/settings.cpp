// The environment settings: each variable read once and its value checked against the accepted
// ones. Relies on the standard library alone.
#include "settings.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace distmatrix {

namespace settings {

namespace {

// The variable's value as the process first saw it, empty when unset.
std::string firstValue(const char* name) {
    static std::mutex lock;
    static std::map<std::string, std::string> values;
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = values.find(name);
    if (found != values.end()) {
        return found->second;
    }
    const char* value = std::getenv(name);
    return values.emplace(name, value != nullptr ? value : "").first->second;
}

}  // namespace

std::string choice(const char* name, const char* noun, const std::vector<std::string>& accepted,
                   const std::string& fallback) {
    std::string value = firstValue(name);
    if (value.empty()) {
        return fallback;
    }
    std::string list;
    for (const std::string& candidate : accepted) {
        if (value == candidate) {
            return value;
        }
        list += (list.empty() ? "" : ", ") + candidate;
    }
    throw std::invalid_argument(std::string(name) + "=" + value + ": unknown " + noun + " \"" +
                                value + "\" (the " + noun + "s are " + list + ")");
}

std::string reduction() {
    return choice("DISTMATRIX_REDUCTION", "reduction", {"shared", "allreduce"}, "shared");
}

std::string hugePages() {
    return choice("DISTMATRIX_HUGE_PAGES", "huge-page setting", {"on", "off"}, "on");
}

std::string kernel() { return firstValue("DISTMATRIX_KERNEL"); }

}  // namespace settings

}  // namespace distmatrix
