// Requests as the capture hands them to the dispatcher, for the tests that send them: the record
// with its variable bytes, the reply's output and byte count, handles read back and names put in.
#pragma once

#include <pymprotocol.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dispatch.h"

#include <gtest/gtest.h>

namespace {

// The process every request comes from unless a test names another.
const ULONG Process = 0x4321;

// A request record with its variable bytes, sent as the capture would hand it over.
struct Sent {
    NTSTATUS Status;
    std::vector<UCHAR> Output;
    ULONG_PTR Bytes;
};

template <typename Record>
Sent Send(ULONG Opcode, Record Fixed, std::vector<UCHAR> Variable, ULONG OutputLength, std::vector<UCHAR> Padding = {},
    ULONG ProcessId = Process)
{
    // Records of odd size end in the spare byte that follows their variable fields.
    const bool spare = sizeof(Fixed) % 2 != 0;
    std::vector<UCHAR> copy((PUCHAR)&Fixed, (PUCHAR)&Fixed + sizeof(Fixed) - spare);
    copy.insert(copy.end(), Variable.begin(), Variable.end());
    if (spare) {
        copy.push_back(0);
    }
    auto* header = (PYM_REQUEST_HEADER*)copy.data();
    header->Opcode = Opcode;
    header->Size = (ULONG)copy.size();
    Sent sent = {0, std::vector<UCHAR>(OutputLength), 0};
    PYM_CAPTURED_REQUEST request = {};
    request.ProcessId = ProcessId;
    request.InputLength = request.Size = request.CopyLength = (ULONG)copy.size();
    request.Copy = copy.data();
    request.Output = OutputLength != 0 ? sent.Output.data() : nullptr;
    request.OutputLength = OutputLength;
    request.Padding = Padding.empty() ? nullptr : Padding.data();
    request.PaddingLength = (ULONG)Padding.size();
    sent.Status = DispatchCngRequest(&request, &sent.Bytes);
    return sent;
}

PYM_HANDLE HandleOf(const Sent& Reply)
{
    PYM_HANDLE handle = 0;
    EXPECT_EQ(Reply.Bytes, sizeof(handle));
    std::memcpy(&handle, Reply.Output.data(), sizeof(handle));
    return handle;
}

template <size_t N>
void PutName(WCHAR (&Field)[N], const char16_t* Name)
{
    std::u16string name(Name);
    std::copy(name.begin(), name.end(), Field);
}

} // namespace
