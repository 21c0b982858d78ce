// The structured exception handling stand-in and the raises of user memory access.
#include <ntddk.h>
#include <usermode_accessors.h>

#include <gtest/gtest.h>

namespace {

// Checks which handler a raised status reaches, and which statuses the probes and accessors of
// user memory raise. RaiseAndCatch nests a selective handler in one that takes everything, and its
// result tells which of them ran. The remaining tests call the kernel routines directly from the
// test thread, which serves no client request, and the last one also moves that thread's IRQL and
// must restore it between calls.
NTSTATUS RaiseAndCatch(NTSTATUS Raised, NTSTATUS Accepted)
{
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        __try {
            ExRaiseStatus(Raised);
        } __except (GetExceptionCode() == Accepted ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
            // 1 is neither of the statuses the tests raise, so it can only mean that the inner
            // handler ran.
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
            // Pass 0 ends the block normally and pass 1 leaves it by break; neither is a raise, so
            // the handler must stay unused.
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
    // The addresses are only numbers: the probe tests the range, not whether memory is there. A
    // length of 0 passes even when misaligned. Length 8 ends exactly at the limit and 9 goes one
    // byte over. The last range wraps round to 0x10, which a test of its end alone would accept.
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

// With no requestor set, the thread works for the System process. The address is valid in this
// test program, yet the user read raises, while a read in KernelMode takes it directly.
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

struct UserMemoryIrqlDeathTest : ::testing::Test {
    // The threadsafe style runs the test program anew for each death statement instead of going on
    // in a forked copy.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each routine that touches user memory stops the machine above APC_LEVEL, before it looks at
// the address.
TEST_F(UserMemoryIrqlDeathTest, UserMemoryRoutinesAboveApcLevelStop)
{
#ifdef NDEBUG
    GTEST_SKIP() << "level checks are in debug builds";
#endif
    ULONG value = 0;
    // Routine is the text expected in the stop message, not always a function name.
    const struct {
        const char* Routine;
        void (*Call)(ULONG*);
    } routines[] = {
        {"ProbeForRead", [](ULONG* Address) { ProbeForRead(Address, sizeof(*Address), 1); }},
        {"ProbeForWrite", [](ULONG* Address) { ProbeForWrite(Address, sizeof(*Address), 1); }},
        {"CopyFromUser", [](ULONG* Address) { CopyFromUser(Address, Address, sizeof(*Address)); }},
        {"CopyToUser", [](ULONG* Address) { CopyToUser(Address, Address, sizeof(*Address)); }},
        {"a read from user memory", [](ULONG* Address) { ReadULongFromMode(Address, UserMode); }},
        {"a write to user memory", [](ULONG* Address) { WriteULongToUser(Address, 1); }},
        {"MmProbeAndLockPages of user memory", [](ULONG* Address) {
             PMDL mdl = IoAllocateMdl(Address, sizeof(*Address), FALSE, FALSE, nullptr);
             __try {
                 MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
             } __except (EXCEPTION_EXECUTE_HANDLER) {
             }
             // The handler above swallows the raise, so the MDL is freed on that path too.
             IoFreeMdl(mdl);
         }},
    };
    for (const auto& routine : routines) {
        KIRQL old;
        KeRaiseIrql(APC_LEVEL, &old); // allowed here: the call raises for want of user memory
        __try {
            routine.Call(&value);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
        }
        // Lowered before the death statement, so the next routine starts from the original level.
        KeLowerIrql(old);
        // The raise to DPC level, which is the 2 in the message, happens in the child process, so
        // this thread has nothing to undo.
        EXPECT_DEATH(
            {
                KeRaiseIrqlToDpcLevel();
                routine.Call(&value);
            },
            std::string("IRQL_NOT_LESS_OR_EQUAL: ") + routine.Routine + " called at IRQL 2");
    }
}

} // namespace
