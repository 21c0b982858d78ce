// xxHash32 with seed 0, the checksum of an LZ4 frame's header and of its content: the content
// is taken piece by piece, in output order, as the frame's blocks complete.
#include "cfhyl.h"

namespace {

const ULONG CfXxPrime1 = 0x9E3779B1UL;
const ULONG CfXxPrime2 = 0x85EBCA77UL;
const ULONG CfXxPrime3 = 0xC2B2AE3DUL;
const ULONG CfXxPrime4 = 0x27D4EB2FUL;
const ULONG CfXxPrime5 = 0x165667B1UL;

// Bits must lie between 1 and 31, since a shift by 32 would be undefined; the callers here pass 1
// to 18.
ULONG CfRotate(ULONG Value, int Bits)
{
    return Value << Bits | Value >> (32 - Bits);
}

// Assembles the word least significant byte first, so the result does not depend on the machine's
// byte order and Bytes needs no alignment.
ULONG CfLoad32(const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | (ULONG)Bytes[1] << 8 | (ULONG)Bytes[2] << 16 | (ULONG)Bytes[3] << 24;
}

ULONG CfXxRound(ULONG Lane, ULONG Input)
{
    return CfRotate(Lane + Input * CfXxPrime2, 13) * CfXxPrime1;
}

// One 16-byte stripe into the four lanes.
VOID CfXxStripe(CfXxHash32* State, const UCHAR* Stripe)
{
    for (int i = 0; i < 4; i++) {
        State->lanes[i] = CfXxRound(State->lanes[i], CfLoad32(Stripe + 4 * i));
    }
}

} // namespace

VOID CfXxHash32Start(CfXxHash32* State)
{
    RtlZeroMemory(State, sizeof(*State));
    State->lanes[0] = CfXxPrime1 + CfXxPrime2;
    State->lanes[1] = CfXxPrime2;
    State->lanes[2] = 0;
    // Unsigned arithmetic wraps, giving 0x61C8864F.
    State->lanes[3] = 0 - CfXxPrime1;
}

// Keeps held below the stripe size between calls, so the way the content is cut into pieces does
// not change the hash. With 10 bytes held, 5 more are only stored; 6 more complete a stripe, which
// is mixed in and leaves held at 0.
VOID CfXxHash32Add(CfXxHash32* State, const UCHAR* Data, SIZE_T Length)
{
    State->length += Length;
    if (State->held + Length < sizeof(State->stripe)) {
        RtlCopyMemory(State->stripe + State->held, Data, Length);
        State->held += (ULONG)Length;
        return;
    }
    if (State->held != 0) {
        // Held bytes come before Data in the stream, so their stripe must be completed and mixed
        // first.
        ULONG fill = (ULONG)sizeof(State->stripe) - State->held;
        RtlCopyMemory(State->stripe + State->held, Data, fill);
        CfXxStripe(State, State->stripe);
        Data += fill;
        Length -= fill;
        State->held = 0;
    }
    for (; Length >= sizeof(State->stripe); Data += sizeof(State->stripe), Length -= sizeof(State->stripe)) {
        CfXxStripe(State, Data);
    }
    RtlCopyMemory(State->stripe, Data, Length);
    State->held = (ULONG)Length;
}

ULONG CfXxHash32End(const CfXxHash32* State)
{
    const ULONG* lanes = State->lanes;
    // Below one full stripe the lanes were never fed, so they are left out.
    ULONG hash = State->length >= sizeof(State->stripe)
        ? CfRotate(lanes[0], 1) + CfRotate(lanes[1], 7) + CfRotate(lanes[2], 12) + CfRotate(lanes[3], 18)
        : CfXxPrime5;
    hash += (ULONG)State->length;
    const UCHAR* at = State->stripe;
    const UCHAR* end = at + State->held;
    // The 0 to 15 bytes left go in as words, then singly: 15 make three words and three bytes.
    for (; end - at >= 4; at += 4) {
        hash = CfRotate(hash + CfLoad32(at) * CfXxPrime3, 17) * CfXxPrime4;
    }
    for (; at < end; at++) {
        hash = CfRotate(hash + *at * CfXxPrime5, 11) * CfXxPrime1;
    }
    hash ^= hash >> 15;
    hash *= CfXxPrime2;
    hash ^= hash >> 13;
    hash *= CfXxPrime3;
    hash ^= hash >> 16;
    return hash;
}

ULONG CfXxHash32Of(const UCHAR* Data, SIZE_T Length)
{
    CfXxHash32 state;
    CfXxHash32Start(&state);
    CfXxHash32Add(&state, Data, Length);
    return CfXxHash32End(&state);
}
