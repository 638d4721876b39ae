#include "common/system_error.h"

#include <gtest/gtest.h>

#include <string>

namespace nfx::common {
namespace {

TEST(FormatSystemError, OneLineWithInsertsFilledOrRemoved) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"line end blanked", FormatSystemError(2), "The system cannot find the file specified.  "},
        {"result code of a system error", FormatSystemError(0x80070005), "Access is denied.  "},
        {"network message", FormatSystemError(2250),
         "The network connection could not be found.  "},
        {"insert filled", FormatSystemError(platform::kStgEFileNotFound, {"/x/a.dfl"}),
         "/x/a.dfl could not be found.  "},
        {"leading insert removed", FormatSystemError(platform::kStgEFileNotFound),
         "could not be found.  "},
        {"inner insert removed", FormatSystemError(platform::kStgEPathNotFound),
         "The path could not be found.  "},
        {"no message", FormatSystemError(0x12345), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
        EXPECT_EQ(c.text.find_first_of("\r\n%"), std::string::npos);
    }
}

TEST(SystemErrorText, TrimmedOrTheCode) {
    EXPECT_EQ(SystemErrorText(platform::kStgEFileNotFound, {"a.dfl"}), "a.dfl could not be found.");
    EXPECT_EQ(SystemErrorText(0x12345), "0x00012345");
}

}  // namespace
}  // namespace nfx::common
