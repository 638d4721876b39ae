/*
 * Decides whether a link may be opened: a control character rules it out, then its scheme or
 * leading slash picks the check.
 */
#include "console/shell/core/interfaces.h"

#include <sys/stat.h>

#include <string>

#include "platform/base/case_fold.h"

namespace nfx::console {
namespace {

// Only the text is folded, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (platform::LowerAscii(text[i]) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool LinkIsOpenable(std::string_view link) {
    for (char c : link) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    if (StartsWithNoCase(link, "http://") || StartsWithNoCase(link, "https://")) {
        return link.size() > 8;
    }
    if (StartsWithNoCase(link, "mailto:")) return link.size() > 7;
    if (!link.empty() && link.front() == '/') {
        // stat follows symbolic links, so one to a regular file passes; a directory does not.
        struct stat st {};
        return ::stat(std::string(link).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    return false;
}

}  // namespace nfx::console
