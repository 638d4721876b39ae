#pragma once
// Test support: the product's home folder (where the stores and the trace file go) set to a folder
// in the test's own state root. Without the setting they would go to the program's folder, which
// every copy of a test program shares; and the folders the trace log and the storage library
// cached for an earlier test would still point into its removed state root.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/trace_log.h"
#include "platform/registry/registry.h"
#include "storage/storage_manager.h"

namespace nfx::storage::testing {

// Forgets the home folder the trace log and the storage library cached (a test's end).
inline void ForgetHomeFolder() {
    common::ResetTraceLogForTesting();
    ResetStorageFoldersForTesting();
}

inline void UseHomeFolder(const std::string& folder) {
    std::filesystem::create_directories(folder);
    reg::Key key;
    ASSERT_EQ(
        reg::Key::Create(reg::RootKey::kLocalMachine, kProductKey, reg::Access::kReadWrite, key),
        0u);
    ASSERT_EQ(key.SetString(kHomeValue, folder), 0u);
    ForgetHomeFolder();
}

}  // namespace nfx::storage::testing
