#pragma once
// The service log as the adapter modules write it: one line per call with the source name
// ("Iface", "adapter", "apfilter"), the function name, the level letter ("I" information, "E"
// error) and the text. The service passes the service log; tests collect the lines.

#include <functional>
#include <string>
#include <string_view>

namespace nfx::host {

using AdapterLog = std::function<void(std::string_view source, std::string_view function,
                                      std::string_view level, const std::string& text)>;

// Formats printf-style into a string (at most 1,023 characters, as the service log keeps).
[[gnu::format(printf, 1, 2)]] std::string FormatText(const char* format, ...);

}  // namespace nfx::host
