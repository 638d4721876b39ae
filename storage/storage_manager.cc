#include "storage/storage_manager.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/system_error.h"
#include "common/trace_log.h"
#include "platform/base/clock.h"
#include "platform/base/computer_name.h"

namespace nfx::storage {

namespace {

// The process's manager. Created on first use; its exit routine is registered then, so the
// manager is destroyed before the objects that were constructed before it.
StorageManager* g_manager = nullptr;
std::mutex g_instance_lock;  // guards g_manager's creation

// Folders and the computer name, computed once and then only read.
// Taken inside the manager's lock (path rule), never the other way round.
std::mutex g_folder_lock;  // guards the three texts below
std::string g_home_dir;
std::string g_home_directory_path;
std::string g_computer_name;

void DestroyManager() {
    std::lock_guard<std::mutex> hold(g_instance_lock);
    delete g_manager;
    g_manager = nullptr;
}

bool HasSeparator(std::string_view name) {
    return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos;
}

std::string CachedFolder(std::string* cache, std::string_view key, std::string_view value) {
    std::lock_guard<std::mutex> hold(g_folder_lock);
    if (cache->empty()) *cache = common::GetHomeDirectory(key, value);
    return *cache;
}

}  // namespace

StorageManager& StorageManager::Instance() {
    std::lock_guard<std::mutex> hold(g_instance_lock);
    if (g_manager == nullptr) {
        g_manager = new StorageManager();
        std::atexit(DestroyManager);
    }
    return *g_manager;
}

StorageManager::~StorageManager() { CloseAll(); }

std::string StoragePath(std::string_view name) {
    if (HasSeparator(name)) return std::string(name);
    return GetHomeDir() + std::string(name);
}

StorageFile* StorageManager::Open(std::string_view name, bool read_only, bool reopen) {
    if (name.empty()) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    const std::string path = StoragePath(name);
    if (path.size() >= kMaxStoragePath) {
        common::TraceLog(common::kTraceError,
                         "Unable to open storage file [%.200s...] due to error [path too long]",
                         path.c_str());
        return nullptr;
    }
    const StorageKey key{path, platform::CurrentThreadId()};
    if (reopen) {
        CloseLocked(path);
    } else if (auto it = entries_.find(key); it != entries_.end()) {
        if (read_only || it->second.mode == kModeReadWriteEntry) return it->second.file.get();
        CloseLocked(path);
    }
    auto file = std::make_unique<StorageFile>();
    const Status st = file->Open(path, read_only);
    if (st != 0) {
        common::TraceLog(common::kTraceError, "Unable to open storage file [%s] due to error [%s]",
                         path.c_str(), common::SystemErrorText(st, {path}).c_str());
        return nullptr;
    }
    if (!file->moved_aside().empty()) {
        common::TraceLog(common::kTraceError,
                         "Storage: moved unreadable file [%s] aside to [%s]; a new empty store "
                         "takes its place",
                         path.c_str(), file->moved_aside().c_str());
    }
    Entry& entry = entries_[key];
    entry.file = std::move(file);
    entry.mode = read_only ? kModeReadOnlyEntry : kModeReadWriteEntry;
    return entry.file.get();
}

std::uint32_t StorageManager::GetMode(std::string_view name) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = entries_.find(StorageKey{StoragePath(name), platform::CurrentThreadId()});
    return it == entries_.end() ? kModeNoEntry : it->second.mode;
}

void StorageManager::Close(const std::string& full_path) {
    std::lock_guard<std::mutex> hold(lock_);
    CloseLocked(full_path);
}

void StorageManager::CloseLocked(const std::string& full_path) {
    const auto it = entries_.find(StorageKey{full_path, platform::CurrentThreadId()});
    if (it == entries_.end()) return;
    (void)it->second.file->Close();
    entries_.erase(it);
}

void StorageManager::CloseAll() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [key, entry] : entries_) (void)entry.file->Close();
    entries_.clear();
}

StorageFile* OpenStorage(std::string_view name, bool read_only, bool reopen) {
    if (name.empty()) return nullptr;
    return StorageManager::Instance().Open(name, read_only, reopen);
}

void CloseStorage(StorageFile* file) {
    if (file == nullptr) return;
    // The name is copied first: closing destroys the file.
    const std::string path = file->GetName();
    StorageManager::Instance().Close(path);
}

std::string GetHomeDir() { return CachedFolder(&g_home_dir, kProductKey, kHomeValue); }

std::string GetHomeDirectoryPath() {
    return CachedFolder(&g_home_directory_path, kServiceParametersKey, kHomeDirectoryPathValue);
}

void ResetStorageFoldersForTesting() {
    // The folders are read through the trace log's cache of the home folder: it is forgotten too,
    // or the next read would answer with the folder of before.
    common::ResetHomeDirectoryForTesting();
    std::lock_guard<std::mutex> hold(g_folder_lock);
    g_home_dir.clear();
    g_home_directory_path.clear();
    g_computer_name.clear();
}

Status ReadTextFileLines(const std::string& path, std::vector<std::string>* lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return platform::kEFail;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines->push_back(line);
    }
    return 0;
}

std::string GetLocalComputerName() {
    std::lock_guard<std::mutex> hold(g_folder_lock);
    if (g_computer_name.empty()) g_computer_name = platform::ComputerName();
    return g_computer_name;
}

std::string MacToText(std::span<const std::uint8_t, 6> mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

}  // namespace nfx::storage
