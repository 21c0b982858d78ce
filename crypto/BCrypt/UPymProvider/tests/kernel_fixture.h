// PYMProv (PymProv.sys, loaded by path) in this process's kernel, reached through a transport
// that records every request UPymProv sends: its bytes, and the padding record it points to
// as PYMProv would read it while the request runs.
#pragma once

#include <hyl/kernel_transport.h>
#include <hyl/kio.h>

#include "machine_folder.h"

#include <pymprotocol.h>

#include <libloaderapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Lets a test check the exact bytes a provider call sends to the driver. SetUp loads the driver
// image, starts it and installs the recorder as this process's kernel transport. From then on a
// request passes through Control, which stores a copy under the lock and then forwards it to the
// inner transport. Tests read those copies back through Sent, Last, LastRecord and SentOf, which
// take the same lock. TearDown takes the transport, driver and image away in reverse order.
constexpr ULONG ClientProcess = 4100;

struct Recorded {
    // The device control code; the operation's opcode is the first four bytes of Input instead.
    ULONG Code;
    std::vector<UCHAR> Input;
    std::vector<UCHAR> Padding; // the record the request points to; empty when none
};

// Copies with memcpy because a field's offset need not be aligned. There is no bounds check, so
// Offset + 4 must not exceed the size.
inline ULONG Word(const std::vector<UCHAR>& Bytes, size_t Offset)
{
    ULONG value = 0;
    std::memcpy(&value, Bytes.data() + Offset, sizeof(value));
    return value;
}

// Needs Offset + 8 bytes; the padding address at 20, for example, is not a multiple of 8.
inline ULONG64 Quad(const std::vector<UCHAR>& Bytes, size_t Offset)
{
    ULONG64 value = 0;
    std::memcpy(&value, Bytes.data() + Offset, sizeof(value));
    return value;
}

// The terminator is included: u"AB" gives (2 + 1) * 2 = 6 bytes.
inline std::vector<UCHAR> Wide(const std::u16string& Text)
{
    const UCHAR* bytes = (const UCHAR*)Text.c_str();
    return std::vector<UCHAR>(bytes, bytes + (Text.size() + 1) * sizeof(WCHAR));
}

// Forwards to the in-process kernel, keeps a copy of every request's input and counts the
// files opened and closed.
struct RecordingTransport {
    // Must stay the first member: Of casts the table's address straight back to the recorder.
    HYL_KERNEL_TRANSPORT Table;
    HYL_KERNEL_TRANSPORT* Inner;
    // Guards Requests; the two counters are atomic and do without it.
    std::mutex Lock;
    std::vector<Recorded> Requests;
    std::atomic<int> Opened{0};
    std::atomic<int> Closed{0};

    static RecordingTransport* Of(HYL_KERNEL_TRANSPORT* Transport) { return (RecordingTransport*)Transport; }

    static NTSTATUS Open(HYL_KERNEL_TRANSPORT* Transport, PCWSTR Path, ULONG Access, ULONG Share,
        BOOLEAN Synchronous, ULONG64* File)
    {
        HYL_KERNEL_TRANSPORT* inner = Of(Transport)->Inner;
        NTSTATUS status = inner->Open(inner, Path, Access, Share, Synchronous, File);
        // Adds 1 for a successful open and 0 for a failed one.
        Of(Transport)->Opened += NT_SUCCESS(status);
        return status;
    }

    // Operations 4, 5, 11 and 12 carry the padding record's address at +20 and its size at +28.
    static std::vector<UCHAR> PaddingOf(const std::vector<UCHAR>& Input)
    {
        // The size field at 28 ends at byte 32, so shorter input cannot hold a padding record.
        if (Input.size() < 32) {
            return {};
        }
        ULONG opcode = Word(Input, 0);
        bool carries = opcode == PYM_OPCODE_SIGN_HASH || opcode == PYM_OPCODE_VERIFY_SIGNATURE ||
                       opcode == PYM_OPCODE_ENCRYPT || opcode == PYM_OPCODE_DECRYPT;
        const UCHAR* record = (const UCHAR*)(ULONG_PTR)Quad(Input, 20);
        if (!carries || record == nullptr) {
            return {};
        }
        // The address is dereferenced directly, which works because the caller's memory is in this
        // same process.
        return std::vector<UCHAR>(record, record + Word(Input, 28));
    }

    static BOOLEAN Control(HYL_KERNEL_TRANSPORT* Transport, ULONG64 File, ULONG Code, PVOID Input,
        ULONG InputLength, PVOID Output, ULONG OutputLength, HYL_IO_COMPLETION* Completion)
    {
        RecordingTransport* recorder = Of(Transport);
        {
            // The guard ends with this block, before the request is forwarded, so a slow request
            // does not hold up other threads or the readers.
            std::lock_guard<std::mutex> guard(recorder->Lock);
            const UCHAR* bytes = (const UCHAR*)Input;
            std::vector<UCHAR> input(bytes, bytes + InputLength);
            // Must come before the push_back, which moves input away.
            std::vector<UCHAR> padding = PaddingOf(input);
            // Stored before the outcome is known, so requests the driver rejects are counted too.
            recorder->Requests.push_back({Code, std::move(input), std::move(padding)});
        }
        return recorder->Inner->DeviceControl(recorder->Inner, File, Code, Input, InputLength, Output, OutputLength,
            Completion);
    }

    static void Close(HYL_KERNEL_TRANSPORT* Transport, ULONG64 File)
    {
        HYL_KERNEL_TRANSPORT* inner = Of(Transport)->Inner;
        Of(Transport)->Closed++;
        inner->Close(inner, File);
    }
};

class KernelRequestTest : public MachineFolderTest {
protected:
    // The driver image a suite loads.
    virtual LPCWSTR ImagePath() const { return PYMPROV_IMAGE_PATH; }

    // What a suite writes to the machine before the driver starts and reads its parameters.
    virtual void PrepareMachine() {}

    void SetUp() override
    {
        MachineFolderTest::SetUp();
        PrepareMachine();
        image_ = LoadLibraryW(ImagePath());
        ASSERT_NE(image_, nullptr);
        auto* entry = (PDRIVER_INITIALIZE)GetProcAddress(image_, "DriverEntry");
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(HylIoLoadDriver(u"pymprovuser", entry, &driver_), STATUS_SUCCESS);
        // The order must match the table's members: open, device control, close.
        recorder_.Table = {RecordingTransport::Open, RecordingTransport::Control, RecordingTransport::Close};
        recorder_.Inner = HylInProcessTransportCreate((HANDLE)(ULONG_PTR)ClientProcess);
        // Installed last, once Inner is there to forward to.
        HylWin32SetKernelTransport(&recorder_.Table);
    }

    void TearDown() override
    {
        // Uninstalled first, so no new request reaches the recorder while its inner transport is
        // deleted.
        HylWin32SetKernelTransport(nullptr);
        if (recorder_.Inner != nullptr) {
            HylInProcessTransportDelete(recorder_.Inner);
        }
        // Unloaded before FreeLibrary, because the driver's code lives in that image.
        if (driver_ != nullptr) {
            EXPECT_EQ(HylIoUnloadDriver(driver_), STATUS_SUCCESS);
        }
        if (image_ != nullptr) {
            EXPECT_TRUE(FreeLibrary(image_));
        }
        MachineFolderTest::TearDown();
    }

    size_t Sent()
    {
        std::lock_guard<std::mutex> guard(recorder_.Lock);
        return recorder_.Requests.size();
    }

    // Returns a copy, since a later request may reallocate the vector; empty when nothing was
    // sent.
    std::vector<UCHAR> Last()
    {
        std::lock_guard<std::mutex> guard(recorder_.Lock);
        return recorder_.Requests.empty() ? std::vector<UCHAR>() : recorder_.Requests.back().Input;
    }

    Recorded LastRecord()
    {
        std::lock_guard<std::mutex> guard(recorder_.Lock);
        return recorder_.Requests.empty() ? Recorded{} : recorder_.Requests.back();
    }

    // The requests of one opcode sent so far.
    size_t SentOf(ULONG Opcode)
    {
        std::lock_guard<std::mutex> guard(recorder_.Lock);
        size_t count = 0;
        for (const Recorded& request : recorder_.Requests) {
            // The size test keeps Word from reading past an input shorter than an opcode.
            count += request.Input.size() >= 4 && Word(request.Input, 0) == Opcode;
        }
        return count;
    }

    HMODULE Image() const { return image_; }

    RecordingTransport recorder_;

private:
    HMODULE image_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
};
