/*
 * Maps a 32-bit result code to a fixed English text by walking a constant table from the top until
 * a row matches. The table sits in an unnamed namespace, so other code reaches it only through
 * GetErrorText. Its length of 29 is written out: one row more without raising it fails to compile,
 * and one row fewer leaves a zeroed row with a null text at the end.
 */
#include "protocol/service/result_codes.h"

#include <array>
#include <utility>

namespace nfx::engine {
namespace {

// Searched in order; 0x80041011 stands before 0x80041010 as the table always had it, and each
// text belongs to its code, not to its row.
constexpr std::array<std::pair<ResultCode, const char*>, 29> kErrorTexts{{
    {0x00000000, "Success"},
    {0x00000001, "General failure"},
    {0x80041001, "Not implemented"},
    {0x80041003, "Application data error"},
    {0x80041004, "Shared memory error"},
    {0x80041005, "Shared data error"},
    {0x80041006, "Unable to access arb file"},
    {0x80041007, "Invalid driver profile"},
    {0x80041008, "Invalid adapter"},
    {0x80041009, "Save feature controls failed"},
    {0x80041011, "Activate feature controls failed"},
    {0x80041010, "Load feature controls failed"},
    {0x80041012, "Set disarm file types failed"},
    {0x80041013, "Set disable content file types failed"},
    {0x80041014, "CR size error"},
    {0x80041015, "Invalid CR entry"},
    {0x80041016, "Unable to register adapter"},
    {0x80041017, "Unable to add adapter"},
    {0x80041018, "Unable to delete adapter"},
    {0x80041019, "Invalid adapter instance"},
    {0x80041020, "Invalid previous adapter information"},
    {0x80041021, "Adapter not found"},
    {0x80041022, "User for the instance not found"},
    {0x80041023, "Configuration event failed"},
    {0x80041024, "Configuration semaphore failed"},
    {0x80041025, "Invalid configuration state"},
    {0x80041026, "Unable to resolve ip address"},
    {0x80041027, "Invalid command specified"},
    {0x80041028, "Configuration wait failed"},
}};

}  // namespace

const char* GetErrorText(ResultCode code) {
    for (const auto& [row_code, text] : kErrorTexts) {
        if (row_code == code) return text;
    }
    // Codes without a row end here, such as 0x80041002 and 0x80041029, or a packet-filter status
    // whose value equals no row's code.
    return "Unknown Error Code";
}

}  // namespace nfx::engine
