#pragma once
// CPathParser: a program path as a user or a stored record gives it, split into drive, directory,
// title and extension, with questions about the file it names.
//
// Paths are the host's: '/' and '\' both separate components, and the rebuilt directory uses '/'.
// A leading drive ("C:") of a path written on another system is kept as given, so stored texts
// survive a round trip. Each question about the file reads it again; nothing is cached.
//
// Threads: an object is used by one thread at a time; AppendSeparator is free of state.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace nfx::console {

class CPathParser {
public:
    explicit CPathParser(std::string_view path);

    [[nodiscard]] const std::string& given() const { return given_; }
    [[nodiscard]] const std::string& drive() const { return drive_; }
    // The directory part with '/' separators, ending with '/' unless empty.
    [[nodiscard]] const std::string& directory() const { return directory_; }
    [[nodiscard]] const std::string& title() const { return title_; }

    // Drive followed by directory.
    [[nodiscard]] std::string GetDirectory() const;
    // Title, and "." and the extension when the extension is not empty.
    [[nodiscard]] std::string GetFileName() const;
    // The extension without its dot.
    [[nodiscard]] std::string GetExtension() const { return extension_; }
    // GetDirectory followed by GetFileName.
    [[nodiscard]] std::string GetFullPath() const;
    // GetFullPath, kept in the parser; valid until the next call or the parser's end.
    [[nodiscard]] const char* GetPathText();

    // False when the title is empty, else whether the full path names an existing file.
    [[nodiscard]] bool FileExists() const;
    // Whether GetDirectory names an existing folder (an empty directory is the current folder).
    [[nodiscard]] bool DirectoryExists() const;
    // The file's size; false (size untouched) when it cannot be opened for reading.
    [[nodiscard]] bool GetFileSize(std::uint64_t& size) const;
    // which = 0: creation (the birth time where the file system keeps one, else the status change
    // time), 2: last write, anything else: last access. False (time untouched) when the file
    // cannot be opened for reading.
    [[nodiscard]] bool GetFileTime(int which, std::time_t& time) const;

    // The text with a separator appended ('\' or, with forward, '/') unless it is empty or already
    // ends in either separator.
    [[nodiscard]] static std::string AppendSeparator(std::string_view text, bool forward);

private:
    std::string given_;
    std::string drive_;
    std::string directory_;
    std::string title_;
    std::string extension_;
    std::string path_text_;
};

}  // namespace nfx::console
