#include "drivers/ntk/ntk_reg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/scoped_state_root.h"
#include "platform/base/windows_dir.h"
#include "platform/registry/registry.h"

namespace {

using nfx::reg::Key;
using nfx::reg::RootKey;

// A counted wide text that owns its units.
struct Wide {
    explicit Wide(std::string_view text) {
        for (const char c : text) units.push_back(static_cast<unsigned char>(c));
        string.Length = static_cast<std::uint16_t>(units.size() * 2);
        string.MaximumLength = string.Length;
        string.Buffer = units.data();
    }
    std::vector<WCHAR> units;
    UNICODE_STRING string{};
};

NTSTATUS Open(std::string_view name, HANDLE32& handle, bool create = false, HANDLE32 root = 0) {
    Wide wide(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &wide.string, OBJ_CASE_INSENSITIVE, root);
    return create ? ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr)
                  : ZwOpenKey(&handle, KEY_ALL_ACCESS, &attributes);
}

class NtkRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        Key key;
        ASSERT_EQ(
            Key::Create(RootKey::kLocalMachine, "SYSTEM\\Test", nfx::reg::Access::kReadWrite, key),
            0u);
        NtkFailRegistryCallAfter(-1);
        NtkFailAllocationAfter(-1);
    }
    nfx::platform::ScopedStateRoot root_;
};

TEST_F(NtkRegistry, StatusCodesOfTheCallsDriversTest) {
    HANDLE32 missing = 0;
    EXPECT_EQ(Open("\\Registry\\Machine\\SYSTEM\\Nowhere", missing), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open("\\Registry\\Machine\\SYSTEM\\Nowhere\\Deeper", missing, true),
              STATUS_OBJECT_NAME_NOT_FOUND);  // a parent is never created
    EXPECT_EQ(Open("\\Registry\\User\\X", missing), STATUS_OBJECT_NAME_INVALID);

    HANDLE32 test = 0;
    ASSERT_EQ(Open("\\registry\\machine\\system\\TEST", test), STATUS_SUCCESS);
    HANDLE32 child = 0;
    ASSERT_EQ(Open("Child", child, true, test), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(test), STATUS_CANNOT_DELETE);

    Wide name("Text");
    const WCHAR text[] = {'a', 'b', 'c', 0};
    ASSERT_EQ(ZwSetValueKey(test, &name.string, 0, REG_SZ, text, sizeof text), STATUS_SUCCESS);
    std::uint8_t buffer[64] = {};
    std::uint32_t needed = 0;
    EXPECT_EQ(ZwQueryValueKey(test, &name.string, KeyValuePartialInformation, buffer, 8, &needed),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, NTK_PARTIAL_INFORMATION_HEADER + sizeof text);
    EXPECT_EQ(ZwQueryValueKey(test, &name.string, KeyValuePartialInformation, buffer, 14, &needed),
              STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(ZwQueryValueKey(test, &name.string, KeyValuePartialInformation, buffer, sizeof buffer,
                              &needed),
              STATUS_SUCCESS);
    KEY_VALUE_PARTIAL_INFORMATION head;
    std::memcpy(&head, buffer, NTK_PARTIAL_INFORMATION_HEADER);
    EXPECT_EQ(head.Type, REG_SZ);
    ASSERT_EQ(head.DataLength, sizeof text);
    EXPECT_EQ(std::memcmp(buffer + NTK_PARTIAL_INFORMATION_HEADER, text, sizeof text), 0);
    Wide absent("Absent");
    EXPECT_EQ(ZwQueryValueKey(test, &absent.string, KeyValuePartialInformation, buffer,
                              sizeof buffer, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // The hive holds the text 8-bit, with the terminator the driver wrote.
    Key key;
    ASSERT_EQ(Key::Open(RootKey::kLocalMachine, "SYSTEM\\Test", nfx::reg::Access::kRead, key), 0u);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> stored;
    ASSERT_EQ(key.QueryValue("Text", type, stored), 0u);
    EXPECT_EQ(stored, (std::vector<std::uint8_t>{'a', 'b', 'c', 0}));
    EXPECT_EQ(ZwClose(test), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(test), STATUS_INVALID_HANDLE);
}

TEST_F(NtkRegistry, EnumerationIsSortedAsTheSystemSortsAndDeletionCounts) {
    HANDLE32 test = 0;
    ASSERT_EQ(Open("\\Registry\\Machine\\SYSTEM\\Test", test), STATUS_SUCCESS);
    NtkResetRegistryWriteCount();
    for (const char* name : {"2", "10", "b"}) {
        HANDLE32 child = 0;
        ASSERT_EQ(Open(name, child, true, test), STATUS_SUCCESS);
        ASSERT_EQ(ZwClose(child), STATUS_SUCCESS);
    }
    HANDLE32 again = 0;
    uint32_t disposition = 0;
    Wide existing("2");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &existing.string, 0, test);
    ASSERT_EQ(ZwCreateKey(&again, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(NtkRegistryWriteCount(), 3u);  // opening an existing key writes nothing

    std::vector<std::string> names;
    std::uint8_t buffer[64];
    std::uint32_t needed = 0;
    NTSTATUS status;
    for (uint32_t i = 0; (status = ZwEnumerateKey(test, i, KeyBasicInformation, buffer,
                                                  sizeof buffer, &needed)) == STATUS_SUCCESS;
         i++) {
        std::uint32_t length = 0;
        std::memcpy(&length, buffer + 12, 4);
        std::string name;
        for (std::uint32_t k = 0; k < length; k += 2)
            name.push_back(static_cast<char>(buffer[16 + k]));
        names.push_back(name);
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(names, (std::vector<std::string>{"10", "2", "b"}));

    ASSERT_EQ(ZwDeleteKey(again), STATUS_SUCCESS);
    EXPECT_EQ(NtkRegistryWriteCount(), 4u);
    EXPECT_EQ(ZwClose(again), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(test), STATUS_SUCCESS);
}

TEST_F(NtkRegistry, InjectedFailuresHitTheCallAndTheAllocationNamed) {
    HANDLE32 handle = 0;
    NtkFailRegistryCallAfter(1);
    EXPECT_EQ(Open("\\Registry\\Machine\\SYSTEM\\Test", handle), STATUS_SUCCESS);
    EXPECT_EQ(Open("\\Registry\\Machine\\SYSTEM\\Test", handle), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Open("\\Registry\\Machine\\SYSTEM\\Test", handle), STATUS_SUCCESS);  // once
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

    NtkFailAllocationAfter(0);
    EXPECT_EQ(ExAllocatePoolWithTag(16, 0x206B6444u), nullptr);
    void* block = ExAllocatePoolWithTag(16, 0x206B6444u);
    EXPECT_NE(block, nullptr);
    ExFreePool(block);
}

TEST_F(NtkRegistry, DiskFilesResolveWithoutRegardToCase) {
    const std::string drivers = nfx::platform::SystemRootDirectory() + "/system32/drivers";
    std::filesystem::create_directories(drivers);
    HANDLE32 file = 0;
    IO_STATUS_BLOCK io{};
    Wide log("\\SystemRoot\\System32\\Drivers\\NfxBind.LOG");
    EXPECT_EQ(NtkCreateDiskFile(&file, &log.string, FILE_OPEN, &io), STATUS_OBJECT_NAME_NOT_FOUND);
    Wide no_folder("\\SystemRoot\\System32\\Nowhere\\x.log");
    EXPECT_EQ(NtkCreateDiskFile(&file, &no_folder.string, FILE_OPEN_IF, &io),
              STATUS_OBJECT_PATH_NOT_FOUND);
    Wide escape("\\SystemRoot\\..\\x.log");
    EXPECT_EQ(NtkCreateDiskFile(&file, &escape.string, FILE_OPEN_IF, &io),
              STATUS_OBJECT_NAME_INVALID);
    { std::ofstream(drivers + "/nfxbind.log") << "old"; }
    ASSERT_EQ(NtkCreateDiskFile(&file, &log.string, FILE_OVERWRITE, &io), STATUS_SUCCESS);
    ASSERT_EQ(ZwWriteFile(file, &io, "one\r\n", 5, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(ZwWriteFile(file, &io, "two\r\n", 5, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    std::ifstream in(drivers + "/nfxbind.log", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "one\r\ntwo\r\n");
}

}  // namespace
