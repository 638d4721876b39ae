#pragma once
// CFileFinder: a recursive search of a folder tree by name pattern and filters, and what the
// "Find Applications" dialog makes of each file found.
//
// The pattern is matched case-sensitively, as the host's names are, except that "*.*" and "*"
// take every file. Only regular files are found; symbolic links are neither followed nor listed,
// so a link loop cannot trap the search. Sub-folders are searched before their parent's own
// files.
//
// Threads: FindFiles runs on one thread (the dialog's worker), which also runs the callback; any
// thread may call Stop. The found paths may be read once FindFiles has returned.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nfx::editors {

inline constexpr std::uint32_t kFilterLength = 0x01;
inline constexpr std::uint32_t kFilterModified = 0x02;
inline constexpr std::uint32_t kFilterCreated = 0x04;
inline constexpr std::uint32_t kFilterAccessed = 0x08;
inline constexpr std::uint32_t kFilterAttributes = 0x10;
inline constexpr std::uint32_t kFilterText = 0x20;

// File attributes as the filter reads them: read-only (no owner write permission), hidden (a
// name starting with "."), archive (every other regular file), normal, temporary, compressed.
inline constexpr std::uint32_t kAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kAttributeHidden = 0x02;
inline constexpr std::uint32_t kAttributeSystem = 0x04;
inline constexpr std::uint32_t kAttributeArchive = 0x20;
inline constexpr std::uint32_t kAttributeNormal = 0x80;
inline constexpr std::uint32_t kAttributeTemporary = 0x100;
inline constexpr std::uint32_t kAttributeCompressed = 0x800;

struct FindOptions {
    std::string location;
    std::string mask = "*.*";
    std::string text;
    bool sub_folders = false;
    std::uint32_t filters = 0;
    std::uint64_t min_length = 0;
    std::uint64_t max_length = 0;
    std::time_t created_from = std::time(nullptr), created_to = created_from;
    std::time_t modified_from = created_from, modified_to = created_from;
    std::time_t accessed_from = created_from, accessed_to = created_from;
    std::uint32_t attributes = 0;
};

enum class FinderEvent { kMatched = 0, kNotMatched = 1, kFolder = 2, kReading = 3 };

class CFileFinder {
public:
    using Callback = std::function<void(CFileFinder&, FinderEvent)>;

    virtual ~CFileFinder() = default;

    // Searches; returns the number of found paths (appended to found()). Clears the stop flag
    // on entry.
    std::size_t FindFiles(const FindOptions& options);
    void Stop() { stop_.store(true); }
    [[nodiscard]] bool stopped() const { return stop_.load(); }
    void RemoveAll() { found_.clear(); }
    // The path at an index; empty outside the list.
    [[nodiscard]] std::string GetFilePath(std::size_t index) const;
    [[nodiscard]] const std::vector<std::string>& found() const { return found_; }
    // The folder being examined (with a trailing '/'): valid inside the callback.
    [[nodiscard]] const std::string& current_folder() const { return current_folder_; }
    void SetCallback(Callback callback) { callback_ = std::move(callback); }

    // True when the file contains the text (NULs dropped, compared in upper case), read in
    // overlapping blocks; false for an empty text or an unreadable file.
    bool ContainsText(const std::string& path, std::string_view text);

private:
    void SearchFolder(const FindOptions& options);
    bool Passes(int dir_fd, const std::string& path, const std::string& file_name,
                const FindOptions& options);
    void Notify(FinderEvent event) {
        if (callback_) callback_(*this, event);
    }

    std::vector<std::string> found_;
    std::atomic<bool> stop_{false};
    Callback callback_;
    std::string current_folder_;
};

// True when a name matches the search pattern ("*.*" and "*" match everything).
[[nodiscard]] bool MatchesMask(std::string_view name, std::string_view mask);
// Whether the Find Applications dialog lists the file: dll, drv, exe and ocx always (any case);
// bat and cmd never; any other file when it begins with an ELF or a PE ("MZ") header.
[[nodiscard]] bool IsProgramFile(const std::string& path);

// One row of the Find Applications list.
struct FoundProgram {
    std::string name;
    std::string description;
    std::string company;
    std::string version;   // fixed file version "a.b.c.d", empty when all four parts are 0
    std::string location;  // folder part, with its trailing separator
    std::string modified;  // "%Y/%m/%d %I:%M:%S %p" local time
};
[[nodiscard]] FoundProgram DescribeProgram(const std::string& path);

}  // namespace nfx::editors
