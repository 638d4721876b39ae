#pragma once
// Libraries loaded into the process by path, as the product loads a module and looks up its
// exports. A privileged process maps no file that another user can change: a library is loaded
// only when the file and its folder belong to root or to the process's own user and neither is
// writable by group or others.
//
// Threads: one owner loads and frees; symbols may be used from any thread while loaded.

#include <string>

#include "platform/base/status.h"

namespace nfx::platform {

class Library {
public:
    Library() = default;
    ~Library() { Free(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Loads the library at path (all its symbols bound now, kept local to it). 0; 2 when the
    // file is missing; 5 when the file or its folder has another owner or is writable by others;
    // 126 when the loader refuses it. A library already held is freed first.
    [[nodiscard]] Status Load(const std::string& path);
    // The address of an exported symbol; null when missing or nothing is loaded.
    [[nodiscard]] void* Symbol(const char* name) const;
    // Unloads (nothing when none is held).
    void Free();
    [[nodiscard]] bool loaded() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

}  // namespace nfx::platform
