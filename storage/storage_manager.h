#pragma once
// The process-wide storage manager: at most one open instance of a compound file per path and per
// thread, the home folders of the stores, and small utilities the console and the service share.
//
// Threads: every manager operation runs under one process-wide lock (including the engine's open
// and the commit of a closing file). A StorageFile the manager hands out belongs to the calling
// thread's entry and is used without a lock by that thread only. Because a read-write instance is
// the file's one writer, a second thread asking for read-write access to a file another thread
// holds read-write gets none (logged); read-only instances coexist with it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "storage/storage_file.h"

namespace nfx::storage {

// The product key under HKLM and the values that name the home folders.
inline constexpr std::string_view kProductKey = "Software\\Zanthor\\Velmora";
inline constexpr std::string_view kHomeValue = "Home";
inline constexpr std::string_view kServiceParametersKey =
    "System\\CurrentControlSet\\Services\\nfxsvc\\Parameters";
inline constexpr std::string_view kHomeDirectoryPathValue = "HomeDirectoryPath";

// Paths at least this long are refused by the manager (never cut, so two long paths cannot meet
// in one entry).
inline constexpr std::size_t kMaxStoragePath = 4096;

inline constexpr std::uint32_t kModeReadOnlyEntry = 0;
inline constexpr std::uint32_t kModeReadWriteEntry = 1;
inline constexpr std::uint32_t kModeNoEntry = 2;

// The manager's key: full path (compared byte by byte, so two spellings of one path that differ in
// letter case are two entries) and the opening thread's id.
struct StorageKey {
    std::string path;
    std::uint32_t thread_id = 0;
    friend bool operator<(const StorageKey& a, const StorageKey& b) {
        return std::tie(a.path, a.thread_id) < std::tie(b.path, b.thread_id);
    }
};

class StorageManager {
public:
    // The process's manager, created on first use; destroyed at process exit, which destroys every
    // remaining StorageFile of every thread (committing the read-write ones).
    static StorageManager& Instance();

    // The calling thread's instance of the named file, or null. A name without a path separator
    // means the file in the home folder (GetHomeDir). With reopen the thread's instance is closed
    // (committed) and opened afresh. An existing entry is reused when read-only access is asked
    // for or the entry is read-write; a read-only entry asked for read-write is closed and
    // replaced. A failed open is logged at trace level 1 ("Unable to open storage file [%s] due to
    // error [%s]") and answered with null; so is a path of kMaxStoragePath or more characters.
    StorageFile* Open(std::string_view name, bool read_only, bool reopen);

    // The mode of the calling thread's entry for the name's path: kModeReadOnlyEntry,
    // kModeReadWriteEntry, or kModeNoEntry.
    [[nodiscard]] std::uint32_t GetMode(std::string_view name);

    // Removes the calling thread's entry for exactly full_path (no path rule) and destroys its
    // StorageFile, which commits a read-write file. Nothing happens without an entry.
    void Close(const std::string& full_path);

    // Destroys every entry of every thread. For tests and process exit.
    void CloseAll();

    ~StorageManager();

private:
    StorageManager() = default;
    void CloseLocked(const std::string& full_path);

    struct Entry {
        std::unique_ptr<StorageFile> file;
        std::uint32_t mode = kModeReadOnlyEntry;
    };
    std::mutex lock_;  // guards entries_
    std::map<StorageKey, Entry> entries_;
};

// Full path of a store name by the path rule (home folder + name for a bare name).
[[nodiscard]] std::string StoragePath(std::string_view name);

// StorageManager::Instance().Open(...); null for an empty name.
StorageFile* OpenStorage(std::string_view name, bool read_only, bool reopen = false);
// Closes the calling thread's entry of the file (by its full path); null is ignored.
void CloseStorage(StorageFile* file);

// The folder of the configuration files: HKLM\Software\Zanthor\Velmora value "Home" when it names
// an existing folder, else the program's own folder; ends with "/". Computed once per process.
[[nodiscard]] std::string GetHomeDir();
// The folder of the service's report, recording and archive stores: value "HomeDirectoryPath" of
// HKLM\System\CurrentControlSet\Services\nfxsvc\Parameters, with the same rule.
[[nodiscard]] std::string GetHomeDirectoryPath();
// Forgets the computed home folders (and the home folder common::GetHomeDirectory cached) and the
// computer name, so that the next reads take the registry's values again. For tests.
void ResetStorageFoldersForTesting();

// Appends every non-empty line of a text file (without its line end) to lines. 0x80004005 when the
// file cannot be opened; 0 otherwise (a read error ends the reading).
[[nodiscard]] Status ReadTextFileLines(const std::string& path, std::vector<std::string>* lines);

// The computer's name (platform::ComputerName), kept after the first non-empty answer.
[[nodiscard]] std::string GetLocalComputerName();

// Six bytes as upper-case hexadecimal pairs joined by "-" (00-0A-95-9D-68-16).
[[nodiscard]] std::string MacToText(std::span<const std::uint8_t, 6> mac);

}  // namespace nfx::storage
