#pragma once
// The state root: one folder that holds the machine's state, so that tests, a demo and an
// installed system each have their own.
//
//   <root>/registry/   registry hives (machine hive, one hive per user)
//   <root>/run/        named objects, mappings and sockets (the run folder)
//   <root>/home/       the default home folder of the configuration files and stores
//
// The setting is the environment variable NFX_STATE_ROOT. Without it the installed locations are
// used: /var/lib/nfx for the registry and home folders, /run/nfx for the run folder. Child
// processes inherit the setting through the environment.

#include <string>
#include <string_view>

namespace nfx::platform {

struct StatePaths {
    std::string root;          // no trailing '/'
    std::string registry_dir;  // no trailing '/'
    std::string run_dir;       // no trailing '/'
    std::string home_dir;      // ends with '/', as the product's home folders do
};

// The paths in force (SetStateRoot, else NFX_STATE_ROOT, else the installed locations).
[[nodiscard]] StatePaths CurrentStatePaths();

// Uses root for this process and exports it as NFX_STATE_ROOT so that children started later see
// it too. An empty root returns to the installed locations.
void SetStateRoot(std::string_view root);

// Creates the root, registry, run and home folders when missing (mode 0755; the run folder 01777
// like /tmp, since every user's programs create objects there). Returns false with errno set when a
// folder cannot be created.
[[nodiscard]] bool EnsureStateFolders();

}  // namespace nfx::platform
