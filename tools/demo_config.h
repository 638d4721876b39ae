#pragma once
// The demonstration's configuration, stored as the console stores it: the engine's adapter 0
// serves the Internet group, whose default user may not reach one site and whose activity reports
// are on.

#include <cstdint>
#include <string>

namespace nfx::tools {

// Makes `folder` the configuration folder (value "Home" of the product key) and writes the
// configuration files there. 0, or the first failing step's status (1 for the folder or the
// registry value).
[[nodiscard]] std::uint32_t WriteDemoConfiguration(const std::string& folder,
                                                   const std::string& blocked_site);

}  // namespace nfx::tools
