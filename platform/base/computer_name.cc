/*
 * Builds the displayed computer name from the system's host name on each call, without keeping any
 * state.
 */
#include "platform/base/computer_name.h"

#include <unistd.h>

#include <cstring>

#include "platform/base/case_fold.h"

namespace nfx::platform {

std::string ComputerName() {
    char host[256] = {};
    // The byte held back stays zero, so the name is terminated even when it fills the buffer.
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    std::string name(host, ::strnlen(host, sizeof host));
    name = name.substr(0, name.find('.'));
    if (name.size() > kMaxComputerNameLength) name.resize(kMaxComputerNameLength);
    return UpperCaseCp1252(name);
}

}  // namespace nfx::platform
