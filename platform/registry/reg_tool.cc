/*
 * Carries out one registry command per call: RunRegTool picks a handler by the first argument, and
 * the handler checks its arguments, opens a key and works through it. Key names, value names and
 * text are taken as UTF-8, converted to Windows-1252 for the registry and converted back for
 * output. A bad command line is thrown as UsageError and caught in RunRegTool, while a registry
 * failure travels back as a status that Fail turns into a message and an exit code. Handlers share
 * no state.
 */
#include "platform/registry/reg_tool.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/base/case_fold.h"
#include "platform/base/cp1252.h"
#include "platform/base/little_endian.h"
#include "platform/base/status.h"
#include "platform/registry/registry.h"

namespace nfx::reg {

namespace {

using platform::kSuccess;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kUsage =
    "usage: nfxreg query  KEY [VALUE]\n"
    "       nfxreg set    KEY VALUE TYPE [DATA...]\n"
    "       nfxreg delete KEY [VALUE]\n"
    "       nfxreg list   KEY\n"
    "       nfxreg export KEY [FILE]\n"
    "KEY: HKLM\\..., HKU\\... or HKCU\\...; TYPE: REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD,\n"
    "REG_MULTI_SZ\n";

// A command-line failure: its message goes to err with the usage text.
struct UsageError {
    std::string message;
};

// Windows-1252 holds far fewer characters than UTF-8 can express. Text that does not convert ends
// the command with a usage error, so nothing is looked up or stored under an altered name.
std::string ToCp1252(std::string_view utf8) {
    auto text = platform::Utf8ToCp1252(utf8);
    if (!text) throw UsageError{"\"" + std::string(utf8) + "\" has no Windows-1252 form"};
    return *std::move(text);
}

struct KeyName {
    RootKey root;
    std::string root_name;  // long form, as REGEDIT4 writes it
    std::string path;       // Windows-1252
};

// Splits at the first "\" only: "hklm\Software\X" gives kLocalMachine and the path "Software\X". A
// bare "HKCU" gives an empty path, which means the root key itself. Root names match in short or
// long form without regard to case.
KeyName ParseKeyName(std::string_view text) {
    const std::size_t slash = text.find('\\');
    const std::string_view head = text.substr(0, slash);
    const std::string_view rest = slash == std::string_view::npos ? "" : text.substr(slash + 1);
    struct Root {
        std::string_view short_name, long_name;
        RootKey root;
    };
    static constexpr Root kRoots[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE", RootKey::kLocalMachine},
        {"HKU", "HKEY_USERS", RootKey::kUsers},
        {"HKCU", "HKEY_CURRENT_USER", RootKey::kCurrentUser},
    };
    for (const Root& r : kRoots) {
        if (platform::EqualsNoCase(head, r.short_name) ||
            platform::EqualsNoCase(head, r.long_name)) {
            return {r.root, std::string(r.long_name), ToCp1252(rest)};
        }
    }
    throw UsageError{"unknown root key \"" + std::string(head) + "\""};
}

// Gives the long form for messages and export headers: "HKCU\Software\" becomes
// "HKEY_CURRENT_USER\Software". Trailing "\" characters must go because ExportTree puts its own
// "\" between this name and the paths below it.
std::string FullName(const KeyName& key) {
    std::string name = key.root_name;
    std::string path = platform::Cp1252ToUtf8(key.path);
    while (!path.empty() && path.back() == '\\') path.pop_back();
    if (!path.empty()) name += "\\" + path;
    return name;
}

std::string TypeName(std::uint32_t type) {
    switch (type) {
        case kTypeNone:
            return "REG_NONE";
        case kTypeString:
            return "REG_SZ";
        case kTypeExpandString:
            return "REG_EXPAND_SZ";
        case kTypeBinary:
            return "REG_BINARY";
        case kTypeDword:
            return "REG_DWORD";
        case kTypeMultiString:
            return "REG_MULTI_SZ";
        default:
            // A type outside the list keeps its number visible, so 200 is shown as REG_TYPE_200.
            return "REG_TYPE_" + std::to_string(type);
    }
}

std::string Hex(const Bytes& data, std::string_view separator) {
    std::string text;
    char byte[3];
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0) text += separator;
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        text += byte;
    }
    return text;
}

// The data of a value as one line of UTF-8 text.
std::string DisplayData(std::uint32_t type, const Bytes& data) {
    // Data that does not fit its type leaves the switch and is shown as a hex dump: a REG_DWORD
    // holding only the two bytes 01 00 prints as "01 00".
    switch (type) {
        case kTypeString:
        case kTypeExpandString: {
            // Text stops at the first NUL, or at the end of the data when there is none, so a
            // string stored without a terminator is never read past its size.
            const auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
            return platform::Cp1252ToUtf8(std::string(data.begin(), end));
        }
        case kTypeDword:
            if (data.size() == 4) {
                // Holds "0x", eight digits and the NUL, exactly 11 bytes. ExportLine cuts off the
                // first two characters, so the prefix must stay two characters long.
                char text[11];
                std::snprintf(text, sizeof text, "0x%08x", platform::Le32(data.data()));
                return text;
            }
            break;
        case kTypeMultiString: {
            std::string text;
            auto it = data.begin();
            // An empty element ends the list, and elements are joined by a visible backslash and
            // zero: the bytes 61 00 62 00 00 print as a\0b.
            while (it != data.end() && *it != 0) {
                const auto end = std::find(it, data.end(), std::uint8_t{0});
                if (!text.empty()) text += "\\0";
                text += platform::Cp1252ToUtf8(std::string(it, end));
                // Steps over the NUL to the next element. When the last element has no NUL, the
                // iterator stays at the end, because end + 1 would lie outside the data.
                it = end == data.end() ? end : end + 1;
            }
            return text;
        }
        default:
            break;
    }
    return Hex(data, " ");
}

std::string DisplayName(const std::string& name) {
    return name.empty() ? "(Default)" : platform::Cp1252ToUtf8(name);
}

// REGEDIT4 quoting of a name or string.
std::string Quoted(std::string_view cp1252) {
    std::string text = "\"";
    for (const char c : platform::Cp1252ToUtf8(cp1252)) {
        // Escaping after the conversion to UTF-8 cannot split a character, since bytes of
        // multi-byte sequences are all above 0x7F. C:\a becomes "C:\\a".
        if (c == '\\' || c == '"') text += '\\';
        text += c;
    }
    return text + "\"";
}

// A string value that REGEDIT4 can write in quotes: one terminating NUL, no control characters.
bool IsPlainString(const Bytes& data) {
    // The empty check also protects the end() - 1 below. A NUL inside the text counts as a control
    // character, so 61 00 62 00 is not plain and is exported as hex with all its bytes, while 61
    // 00 becomes "a".
    if (data.empty() || data.back() != 0) return false;
    return std::all_of(data.begin(), data.end() - 1, [](std::uint8_t b) { return b >= 0x20; });
}

// One REGEDIT4 value line ("name"=data), hex data wrapped as regedit wraps it.
std::string ExportLine(const std::string& name, std::uint32_t type, const Bytes& data) {
    std::string line = name.empty() ? "@=" : Quoted(name) + "=";
    if (type == kTypeString && IsPlainString(data)) {
        return line + Quoted(std::string(data.begin(), data.end() - 1)) + "\n";
    }
    // The value 10 is written as dword:0000000a. A REG_DWORD of any other size goes on to the hex
    // form, which keeps its bytes as they are.
    if (type == kTypeDword && data.size() == 4) {
        return line + "dword:" + DisplayData(type, data).substr(2) + "\n";
    }
    if (type == kTypeBinary) {
        line += "hex:";
    } else {
        // The longest result, with an eight-digit type number, is 14 characters and a NUL, so it
        // fits.
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "hex(%x):", type);
        line += prefix;
    }
    // Counting starts after the name and prefix, so a long name leaves room for fewer bytes on the
    // first line.
    std::size_t column = line.size();
    for (std::size_t i = 0; i < data.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x%s", data[i], i + 1 < data.size() ? "," : "");
        // Each byte takes three columns with its comma. A continuation line starts at column 2 and
        // reaches 74 after 24 bytes; 74 + 3 exceeds 76, so the next byte moves to a new line. The
        // last byte is exempt and stays on the current line, as it has no comma after it.
        if (column + 3 > 76 && i + 1 < data.size()) {
            line += "\\\n  ";
            column = 2;
        }
        line += byte;
        column += 3;
    }
    return line + "\n";
}

// Throws nothing: registry failures are reported and returned as the exit code.
int Fail(std::ostream& err, const std::string& what, Status status) {
    std::string message = platform::SystemMessageText(status);
    // Line ends of the system message are removed so that the error number follows on the same
    // line.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    err << "nfxreg: " << what << ": " << (message.empty() ? "failed" : message) << " (error "
        << status << ")\n";
    return kToolRegistryError;
}

Status OpenKey(const KeyName& name, Access access, Key& key) {
    return Key::Open(name.root, name.path, access, key);
}

int PrintValues(const Key& key, std::ostream& out, std::ostream& err, const std::string& what) {
    std::string name;
    std::uint32_t type = 0;
    Bytes data;
    for (std::uint32_t i = 0;; ++i) {
        // The loop has no count to go by: kErrorNoMoreItems is its normal end, and any other
        // failure is reported after the values already printed.
        const Status s = key.EnumValue(i, name, type, data);
        if (s == platform::kErrorNoMoreItems) return kToolOk;
        if (s != kSuccess) return Fail(err, what, s);
        out << DisplayName(name) << '\t' << TypeName(type) << '\t' << DisplayData(type, data)
            << '\n';
    }
}

// Without VALUE, prints one line per value with name, type and data separated by tabs; with VALUE,
// prints the data of that value alone.
int Query(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 2 || args.size() > 3) throw UsageError{"query takes KEY [VALUE]"};
    const KeyName name = ParseKeyName(args[1]);
    Key key;
    if (const Status s = OpenKey(name, Access::kRead, key); s != kSuccess) {
        return Fail(err, FullName(name), s);
    }
    if (args.size() == 2) return PrintValues(key, out, err, FullName(name));
    std::uint32_t type = 0;
    Bytes data;
    if (const Status s = key.QueryValue(ToCp1252(args[2]), type, data); s != kSuccess) {
        return Fail(err, FullName(name) + " " + args[2], s);
    }
    out << DisplayData(type, data) << '\n';
    return kToolOk;
}

std::uint32_t ParseDword(const std::string& text) {
    std::string_view digits = text;
    int base = 10;
    // The prefix counts only when something follows it. "0x10" gives 16, while a bare "0x" is read
    // as decimal, stops at the "x" and is refused below.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The whole text must be consumed, so "12a" fails. A minus sign is refused for an unsigned
    // type, and 4294967296 fails as out of range.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        throw UsageError{"\"" + text + "\" is not a 32-bit number"};
    }
    return value;
}

Bytes ParseHex(const std::vector<std::string>& parts) {
    std::string digits;
    for (const std::string& part : parts) {
        for (const char c : part) {
            // Separators are dropped and the digits of all arguments run together before pairing,
            // so "01,0a" followed by "ff" gives the three bytes 01 0a ff.
            if (c == ',' || c == ' ' || c == ':') continue;
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                throw UsageError{"\"" + part + "\" is not hexadecimal"};
            }
            digits += c;
        }
    }
    if (digits.size() % 2 != 0) throw UsageError{"hex data needs two digits per byte"};
    Bytes data;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        // Cannot throw, because each pair was checked above to be two hex digits.
        data.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return data;
}

int Set(const std::vector<std::string>& args, std::ostream& err) {
    if (args.size() < 4) throw UsageError{"set takes KEY VALUE TYPE [DATA...]"};
    const KeyName name = ParseKeyName(args[1]);
    const std::string value = ToCp1252(args[2]);
    const std::string& type = args[3];
    const std::vector<std::string> data(args.begin() + 4, args.end());
    const auto one_text = [&] {
        if (data.size() != 1) throw UsageError{type + " takes one DATA argument"};
        return ToCp1252(data[0]);
    };
    // Parse everything before touching the registry.
    std::function<Status(const Key&)> write;
    if (platform::EqualsNoCase(type, "REG_SZ")) {
        write = [&, text = one_text()](const Key& k) { return k.SetString(value, text); };
    } else if (platform::EqualsNoCase(type, "REG_EXPAND_SZ")) {
        write = [&, text = one_text()](const Key& k) { return k.SetExpandString(value, text); };
    } else if (platform::EqualsNoCase(type, "REG_DWORD")) {
        if (data.size() != 1) throw UsageError{"REG_DWORD takes one DATA argument"};
        write = [&, number = ParseDword(data[0])](const Key& k) {
            return k.SetDword(value, number);
        };
    } else if (platform::EqualsNoCase(type, "REG_BINARY")) {
        write = [&, bytes = ParseHex(data)](const Key& k) { return k.SetBinary(value, bytes); };
    } else if (platform::EqualsNoCase(type, "REG_MULTI_SZ")) {
        std::vector<std::string> elements;
        // With no DATA the list is empty and an empty list is passed on; REG_BINARY likewise
        // accepts no DATA and passes zero bytes.
        for (const std::string& element : data) elements.push_back(ToCp1252(element));
        write = [&, elements](const Key& k) { return k.SetMultiString(value, elements); };
    } else {
        throw UsageError{"unknown type \"" + type + "\""};
    }
    Key key;
    if (const Status s = Key::Create(name.root, name.path, Access::kWrite, key); s != kSuccess) {
        return Fail(err, FullName(name), s);
    }
    if (const Status s = write(key); s != kSuccess) return Fail(err, FullName(name), s);
    return kToolOk;
}

int Delete(const std::vector<std::string>& args, std::ostream& err) {
    if (args.size() < 2 || args.size() > 3) throw UsageError{"delete takes KEY [VALUE]"};
    const KeyName name = ParseKeyName(args[1]);
    if (args.size() == 3) {
        Key key;
        Status s = OpenKey(name, Access::kWrite, key);
        // Runs only if the key was opened, so s holds the first failure of the two steps and one
        // check below covers both.
        if (s == kSuccess) s = key.DeleteValue(ToCp1252(args[2]));
        return s == kSuccess ? kToolOk : Fail(err, FullName(name) + " " + args[2], s);
    }
    // The key is deleted through its root, which holds every path.
    Key root;
    Status s = Key::Open(name.root, "", Access::kWrite, root);
    if (s == kSuccess) s = root.DeleteSubKey(name.path);
    return s == kSuccess ? kToolOk : Fail(err, FullName(name), s);
}

int List(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) throw UsageError{"list takes KEY"};
    const KeyName name = ParseKeyName(args[1]);
    Key key;
    if (const Status s = OpenKey(name, Access::kRead, key); s != kSuccess) {
        return Fail(err, FullName(name), s);
    }
    std::string subkey;
    for (std::uint32_t i = 0;; ++i) {
        const Status s = key.EnumSubKey(i, subkey);
        if (s == platform::kErrorNoMoreItems) break;
        if (s != kSuccess) return Fail(err, FullName(name), s);
        // The trailing "\" tells subkeys apart from the value lines that PrintValues adds after
        // them.
        out << platform::Cp1252ToUtf8(subkey) << "\\\n";
    }
    return PrintValues(key, out, err, FullName(name));
}

// Writes the subtree in REGEDIT4 form: each key, its values, then its subkeys in sorted order.
Status ExportTree(const Key& top, const std::string& top_name, std::string& text) {
    // Replaces whatever text held. After a failure it is left holding the part built so far, so
    // the caller must use it only on kSuccess.
    text = "REGEDIT4\n";
    // Paths below top (Windows-1252), walked depth first without recursion.
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
        const std::string path = std::move(pending.back());
        pending.pop_back();
        Key key;
        // The first round has an empty path, which opens top itself; later paths are relative to
        // top.
        if (const Status s = top.OpenSubKey(path, Access::kRead, key); s != kSuccess) return s;
        text +=
            "\n[" + top_name + (path.empty() ? "" : "\\" + platform::Cp1252ToUtf8(path)) + "]\n";
        std::string name;
        std::uint32_t type = 0;
        Bytes data;
        Status s = kSuccess;
        for (std::uint32_t i = 0; (s = key.EnumValue(i, name, type, data)) == kSuccess; ++i) {
            text += ExportLine(name, type, data);
        }
        // The loop above stops at any status but kSuccess, so a real failure must be told apart
        // from the end of the list. Without this check an export could end early and still look
        // complete.
        if (s != platform::kErrorNoMoreItems) return s;
        std::vector<std::string> children;
        for (std::uint32_t i = 0; (s = key.EnumSubKey(i, name)) == kSuccess; ++i) {
            children.push_back(path.empty() ? name : path + "\\" + name);
        }
        if (s != platform::kErrorNoMoreItems) return s;
        // The stack is popped from the back, so children go in reversed. For subkeys A and B, A is
        // popped first and its own subkeys land above B, which puts all of A's subtree before B.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return kSuccess;
}

int Export(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 2 || args.size() > 3) throw UsageError{"export takes KEY [FILE]"};
    const KeyName name = ParseKeyName(args[1]);
    Key key;
    std::string text;
    Status s = OpenKey(name, Access::kRead, key);
    // The whole text is built before any output, so a registry failure leaves the stream without
    // partial data and an existing file untouched.
    if (s == kSuccess) s = ExportTree(key, FullName(name), text);
    if (s != kSuccess) return Fail(err, FullName(name), s);
    if (args.size() == 2) {
        out << text;
        return kToolOk;
    }
    std::ofstream file(args[2], std::ios::binary | std::ios::trunc);
    file << text;
    // Closing flushes the buffer, so the check that follows covers a failed open, a failed write
    // and a failure that shows up only at the flush.
    file.close();
    if (!file) {
        err << "nfxreg: cannot write " << args[2] << "\n";
        return kToolRegistryError;
    }
    return kToolOk;
}

}  // namespace

int RunRegTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        // The program name is not part of args, so args[0] is the command and args[1] the KEY.
        // This check must come before args[0] is read.
        if (args.empty()) throw UsageError{"no command"};
        const std::string& command = args[0];
        // Commands match exactly, in lower case, unlike root names and type names.
        if (command == "query") return Query(args, out, err);
        if (command == "set") return Set(args, err);
        if (command == "delete") return Delete(args, err);
        if (command == "list") return List(args, out, err);
        if (command == "export") return Export(args, out, err);
        throw UsageError{"unknown command \"" + command + "\""};
    } catch (const UsageError& e) {
        err << "nfxreg: " << e.message << "\n" << kUsage;
        return kToolUsage;
    }
}

}  // namespace nfx::reg
