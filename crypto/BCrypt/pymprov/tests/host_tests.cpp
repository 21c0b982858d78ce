// PymProv.sys as the pymprovuser service of a real kernel host, opened by separate client
// processes whose malformed requests are answered in the request's header.
#include "host_fixture.h"

#include <pymprotocol.h>

#include <hyl/hex.h>

namespace {

class PymProvService : public KernelHostTest {
protected:
    // The header of a request, Size as given, then Extra zero bytes.
    static std::string Request(ULONG Opcode, ULONG Size, PYM_HANDLE Handle, size_t Extra = 0)
    {
        std::vector<UCHAR> bytes(sizeof(PYM_REQUEST_HEADER) + Extra);
        PYM_REQUEST_HEADER header = {Opcode, (NTSTATUS)0x12345678, Size, Handle};
        std::memcpy(bytes.data(), &header, sizeof(header));
        return HylHex(bytes.data(), bytes.size());
    }

    std::string Send(const std::string& Hex, ULONG OutputLength = 0)
    {
        ClientResult result = RunProgram({PYMPROV_CLIENT_PATH, "request", Hex, std::to_string(OutputLength)});
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        return result.Output;
    }

    static std::string Answer(DWORD Error, NTSTATUS Status)
    {
        char text[64];
        std::snprintf(text, sizeof(text), "error %u status %08X", (unsigned)Error, (unsigned)Status);
        return text;
    }
};

TEST_F(PymProvService, LoadsAndAnswersMalformedRequestsInTheirHeader)
{
    InstallDriver("pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START);
    StartHost();
    EXPECT_EQ(RunClient({"open", "PYMPROVUSER", "C0000000"}).Output, "error 0");
    EXPECT_EQ(RunClient({"open", "pymprovuser", "C0000000"}, 1000).Output, "error 0");

    const ULONG header = sizeof(PYM_REQUEST_HEADER);
    // The I/O succeeds and the header carries the request's own status.
    EXPECT_EQ(Send(Request(99, header, 0)), Answer(0, STATUS_NOT_SUPPORTED));
    EXPECT_EQ(Send(Request(PYM_OPCODE_DESTROY_KEY, header + 1, 0)), Answer(0, STATUS_INVALID_PARAMETER));
    EXPECT_EQ(Send(Request(PYM_OPCODE_SIGN_HASH, header, 0)), Answer(0, STATUS_INVALID_PARAMETER));
    // A handle this process does not hold.
    EXPECT_EQ(Send(Request(PYM_OPCODE_DESTROY_KEY, header, 0x1234)), Answer(0, STATUS_NOT_FOUND));
    // Too short to carry a size: the I/O itself fails and the header is left alone.
    EXPECT_EQ(Send(Request(99, header, 0).substr(0, 16)), Answer(ERROR_INVALID_PARAMETER, 0x12345678));

    ASSERT_EQ(StopHost(), 0) << HostLog();
    std::string log = HostLog();
    EXPECT_NE(log.find("service pymprovuser: loaded"), std::string::npos) << log;
    EXPECT_NE(log.find("service pymprovuser: unloaded"), std::string::npos) << log;
}

}  // namespace
