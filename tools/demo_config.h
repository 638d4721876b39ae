#pragma once
// The demonstration's configuration, stored as the console stores it: the engine's adapter 0
// serves the Internet group, whose default user may not reach one site nor a page that holds one
// phrase (the web content group "Demo phrases"), and whose activity reports and alert log are on
// (an alert line for each blocked site or page).

#include <cstdint>
#include <string>

namespace nfx::tools {

// Makes `folder` the configuration folder (value "Home" of the product key) and writes the
// configuration files there. 0, or the first failing step's status (1 for the folder or the
// registry value).
[[nodiscard]] std::uint32_t WriteDemoConfiguration(const std::string& folder,
                                                   const std::string& blocked_site,
                                                   const std::string& blocked_phrase);

}  // namespace nfx::tools
