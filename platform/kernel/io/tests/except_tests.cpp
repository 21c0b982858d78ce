// The structured exception handling stand-in and the raises of user memory access.
#include <ntddk.h>
#include <usermode_accessors.h>

#include <gtest/gtest.h>

namespace {

NTSTATUS RaiseAndCatch(NTSTATUS Raised, NTSTATUS Accepted)
{
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        __try {
            ExRaiseStatus(Raised);
        } __except (GetExceptionCode() == Accepted ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
            status = 1;
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return status;
}

TEST(StructuredExceptions, InnermostAcceptingHandlerRuns)
{
    EXPECT_EQ(RaiseAndCatch(STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION), 1);
    EXPECT_EQ(RaiseAndCatch(STATUS_DATATYPE_MISALIGNMENT, STATUS_ACCESS_VIOLATION), STATUS_DATATYPE_MISALIGNMENT);
}

TEST(StructuredExceptions, GuardedBlockWithoutRaiseSkipsTheHandler)
{
    int handled = 0;
    for (int i = 0; i < 3; ++i) {
        __try {
            if (i == 1) {
                break; // leaves the loop, as in the system's compiler
            }
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            handled++;
        }
    }
    EXPECT_EQ(handled, 0);
}

struct ProbeCase {
    ULONG_PTR Address;
    SIZE_T Length;
    ULONG Alignment;
    NTSTATUS Expected;
};

TEST(StructuredExceptions, ProbesRefuseMisalignedAndKernelRanges)
{
    const ProbeCase cases[] = {
        {0x1000, 8, 4, STATUS_SUCCESS},
        {0x1002, 8, 4, STATUS_DATATYPE_MISALIGNMENT},
        {0x1002, 0, 4, STATUS_SUCCESS},
        {MM_USER_PROBE_ADDRESS - 8, 8, 1, STATUS_SUCCESS},
        {MM_USER_PROBE_ADDRESS - 8, 9, 1, STATUS_ACCESS_VIOLATION},
        {0xFFFF800000000000ULL, 1, 1, STATUS_ACCESS_VIOLATION},
        {0xFFFFFFFFFFFFFFF0ULL, 0x20, 1, STATUS_ACCESS_VIOLATION},
    };
    for (const ProbeCase& c : cases) {
        NTSTATUS status = STATUS_SUCCESS;
        __try {
            ProbeForRead((PVOID)c.Address, c.Length, c.Alignment);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            status = GetExceptionCode();
        }
        EXPECT_EQ(status, c.Expected) << std::hex << c.Address;
    }
}

TEST(StructuredExceptions, SystemProcessHasNoUserMemory)
{
    ULONG value = 7;
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        ReadULongFromUser(&value);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    EXPECT_EQ(status, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(ReadULongFromMode(&value, KernelMode), 7u);
}

} // namespace
