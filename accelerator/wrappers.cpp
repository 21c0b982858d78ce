// One wrapper per accelerator entry the crypto families call: choose the instance, count the
// request, call the entry with the class's service handle, give the count back, and return the
// accelerator's status unchanged.
#include "accellib.h"
#include "acceltrace.h"

DEFINE_TRACE_MESSAGE_GUID(AcceleratorTraceProvider, 0x15ca2443, 0x0f18, 0x42ec, 0x93, 0x21, 0xa9, 0x81, 0x9e, 0x38, 0x76, 0xc2);

namespace {

// Traced together with the load class when a chosen record has no handle for that class.
enum { TRACE_NO_SERVICE_HANDLE = 10 };

// The entry with the handle first; a record without the handle the request needs gives -1.
template <typename Entry, typename... Arguments>
INT CallEntry(PACCEL_INSTANCE_RECORD Record, ULONG Class, Entry ACCEL_INTERFACE::*Slot, Arguments... arguments)
{
    // The record has already been counted by the caller, so this function must return on every
    // path and leave the giving back to AcquiredCall or ValidatedCall.
    ACCEL_SERVICE_HANDLE handle = AcceleratorServiceHandle(Record, Class);
    if (handle == NULL) {
        TraceMessageId(TRACE_NO_SERVICE_HANDLE, Class);
        return ACCEL_STATUS_FAIL;
    }
    // The slot is a pointer to a member, so the entry is read from the table of the record's own
    // device. Handle and entry therefore belong to the same instance.
    return (Record->Device->Interface.*Slot)(handle, arguments...);
}

// A request counted against its load class.
template <typename Entry, typename... Arguments>
INT AcquiredCall(PACCEL_INSTANCE_RECORD Instance, ACCEL_LOAD_CLASS Class, Entry ACCEL_INTERFACE::*Slot,
    Arguments... arguments)
{
    // A null Instance lets the library choose the least loaded device; a named one is used if it
    // is still valid. Either way a non-null result carries one count in Class.
    PACCEL_INSTANCE_RECORD record = AcceleratorAcquireInstance(Instance, Class);
    // Nothing was counted in this case, so there is nothing to release.
    if (record == NULL) {
        return ACCEL_STATUS_FAIL;
    }
    // The result is held so that the count can be given back after the entry returns, whatever its
    // status. The release must name the same class as the acquire, or one counter would stay
    // raised and another would drop too low.
    INT result = CallEntry(record, Class, Slot, arguments...);
    AcceleratorReleaseInstance(record, Class);
    return result;
}

// Session management: a validated use, counted in the device's total, on the symmetric handle.
template <typename Entry, typename... Arguments>
INT ValidatedCall(PACCEL_INSTANCE_RECORD Instance, Entry ACCEL_INTERFACE::*Slot, Arguments... arguments)
{
    // A null Instance takes the first record in the list, without regard to load or to which
    // handles it has. A record without a symmetric handle is then turned away in CallEntry with
    // -1.
    PACCEL_INSTANCE_RECORD record = AcceleratorValidateInstance(Instance);
    if (record == NULL) {
        return ACCEL_STATUS_FAIL;
    }
    INT result = CallEntry(record, AccelLoadSymmetric, Slot, arguments...);
    // Also runs when CallEntry found no handle, because the validation has already raised the
    // device's total.
    AcceleratorEndInstanceUse(record);
    return result;
}

} // namespace

// With a null Instance this goes to the least loaded device, while the session wrappers below take
// the first listed record. The two can differ, so a caller that needs a session and its operations
// on one instance has to name it.
INT AcceleratorSymPerformOp(PACCEL_INSTANCE_RECORD Instance, PVOID Tag, PVOID OperationData, PVOID SourceList,
    PVOID DestinationList, PVOID Verify)
{
    return AcquiredCall(Instance, AccelLoadSymmetric, &ACCEL_INTERFACE::SymPerformOp, Tag, OperationData,
        SourceList, DestinationList, Verify);
}

// Unlike the asymmetric wrappers it takes no Tag: the callback is followed directly by the setup
// data.
INT AcceleratorSymInitSession(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID SetupData,
    PVOID SessionMemory)
{
    return ValidatedCall(Instance, &ACCEL_INTERFACE::SymInitSession, Callback, SetupData,
        SessionMemory);
}

INT AcceleratorSymGetSessionSize(PACCEL_INSTANCE_RECORD Instance, PVOID SetupData, PULONG Size)
{
    return ValidatedCall(Instance, &ACCEL_INTERFACE::SymGetSessionSize, SetupData, Size);
}

// Returns -1 without calling the entry if the instance is gone or suspended, so the session memory
// has then not been handed to the accelerator.
INT AcceleratorSymRemoveSession(PACCEL_INSTANCE_RECORD Instance, PVOID SessionMemory)
{
    return ValidatedCall(Instance, &ACCEL_INTERFACE::SymRemoveSession, SessionMemory);
}

// NumberOfBuffers is passed by value, and the entry alone writes Size; on a -1 from the selection
// Size is left untouched.
INT AcceleratorSymBufferListMetaSize(PACCEL_INSTANCE_RECORD Instance, ULONG NumberOfBuffers, PULONG Size)
{
    return ValidatedCall(Instance, &ACCEL_INTERFACE::BufferListMetaSize, NumberOfBuffers, Size);
}

// From here on the callback and tag come first, then the operation data, then the outputs. Most of
// these are untyped pointers, so two arguments in the wrong order still compile.
INT AcceleratorRsaGenerateKey(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Output1, PVOID Output2)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::RsaGenerateKey, Callback, Tag,
        OperationData, Output1, Output2);
}

// Encryption is the public key operation, hence the slot with a different name.
INT AcceleratorRsaEncrypt(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::RsaPublicOp, Callback, Tag,
        OperationData, Output);
}

// Decryption is the private key operation. This slot takes the same arguments as the public one,
// so the compiler would not notice if the two were exchanged.
INT AcceleratorRsaDecrypt(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::RsaPrivateOp, Callback, Tag,
        OperationData, Output);
}

INT AcceleratorDhPhase1(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::DhPhase1, Callback, Tag, OperationData,
        Output);
}

INT AcceleratorDhPhase2(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::DhPhase2, Callback, Tag, OperationData,
        Output);
}

// The three DSA generation wrappers differ only in their slot and in the value they produce; Flag
// stands before the output in each.
INT AcceleratorDsaGenerateP(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID P)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::DsaGenerateP, Callback, Tag,
        OperationData, Flag, P);
}

INT AcceleratorDsaGenerateG(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID G)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::DsaGenerateG, Callback, Tag,
        OperationData, Flag, G);
}

INT AcceleratorDsaGenerateY(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID Y)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::DsaGenerateY, Callback, Tag,
        OperationData, Flag, Y);
}

INT AcceleratorDsaSign(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID R, PVOID S)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::DsaSign, Callback, Tag, OperationData,
        Flag, R, S);
}

// Returns the entry's status and never looks at Verified, so a caller must not take the status for
// the verdict on the signature.
INT AcceleratorDsaVerify(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Verified)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::DsaVerify, Callback, Tag,
        OperationData, Verified);
}

INT AcceleratorEcdsaPointMultiply(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID X, PVOID Y)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::EcdsaPointMultiply, Callback, Tag,
        OperationData, Flag, X, Y);
}

INT AcceleratorEcPointMultiply(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID X, PVOID Y)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::EcPointMultiply, Callback, Tag,
        OperationData, Flag, X, Y);
}

// The last argument is still passed on, because the slot takes seven arguments after the handle's
// place is filled by the library, in the same layout as the other point multiplications.
INT AcceleratorMontgomeryMultiply(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID X, PVOID Unused)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::MontgomeryPointMultiply, Callback, Tag,
        OperationData, Flag, X, Unused);
}

INT AcceleratorEcdsaSign(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID R, PVOID S)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::EcdsaSign, Callback, Tag,
        OperationData, Flag, R, S);
}

// As with DsaVerify, the verdict goes through Verified and the return value is the status of the
// call.
INT AcceleratorEcdsaVerify(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Verified)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::EcdsaVerify, Callback, Tag,
        OperationData, Verified);
}

INT AcceleratorModExp(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Result)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::ModExp, Callback, Tag, OperationData,
        Result);
}

INT AcceleratorModInverse(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Result)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::ModInverse, Callback, Tag,
        OperationData, Result);
}

// The verdict pointer is untyped here, unlike the PBOOLEAN of the verify wrappers, so the compiler
// does not check what it points to.
INT AcceleratorPrimeTest(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID IsPrime)
{
    return AcquiredCall(Instance, AccelLoadAsymmetric, &ACCEL_INTERFACE::PrimeTest, Callback, Tag, OperationData,
        IsPrime);
}

// Takes a callback and tag like the asymmetric wrappers but is counted as symmetric and runs on
// the symmetric handle.
INT AcceleratorTlsPrf(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    return AcquiredCall(Instance, AccelLoadSymmetric, &ACCEL_INTERFACE::TlsPrf, Callback, Tag, OperationData,
        Output);
}

// HashId is passed by value between the operation data and the output, the one difference in shape
// from AcceleratorTlsPrf.
INT AcceleratorTls12Prf(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    ULONG HashId, PVOID Output)
{
    return AcquiredCall(Instance, AccelLoadSymmetric, &ACCEL_INTERFACE::Tls12Prf, Callback, Tag, OperationData,
        HashId, Output);
}
