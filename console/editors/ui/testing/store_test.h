#pragma once
// The fixture of the editor window tests that store: an offscreen window test over a state root
// of its own, whose product key names a fresh home folder for the stores, with the trace log,
// the storage folders, the integrity key and the stream store reset around each test.

#include <filesystem>
#include <string>

#include "common/trace_log.h"
#include "console/shell/widgets/testing/offscreen_test.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/registry.h"
#include "storage/integrity.h"
#include "storage/records/stream_store.h"
#include "storage/storage_manager.h"

namespace nfx::console::testing {

class EditorStoreTest : public OffscreenTest {
protected:
    void SetUp() override {
        home_ = root_.path() + "/home/";
        std::filesystem::create_directories(home_);
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, storage::kProductKey,
                                   reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetString(storage::kHomeValue, home_), 0u);
        common::ResetTraceLogForTesting();
        common::InitTraceLog(root_.path() + "/trace.log", 0xF, 0);
        storage::ResetStorageFoldersForTesting();
        storage::ResetIntegrityKeyForTesting();
        storage::SetStreamStore(nullptr);
    }
    void TearDown() override {
        storage::StorageManager::Instance().CloseAll();
        common::ResetTraceLogForTesting();
    }

    platform::ScopedStateRoot root_;
    std::string home_;
};

}  // namespace nfx::console::testing
