// The secret objects of UPymProv's key-agreement adapters: the kernel's answer word and the raw
// agreed secret as PYMProv returned it (big-endian, but X25519's little-endian result on
// curve25519), in the ECDH and the DH arrangement.
#pragma once

#include "algreg.h"

#define UPYM_RAW_SECRET_BYTES 512

typedef struct _UPYM_ECDH_SECRET_OBJECT {
    PYM_SECRET_OBJECT Secret;
    ULONG AnswerWord; // 0 agreed on the accelerator, 1 in PYMProv's software
    ULONG Length;
    UCHAR Value[UPYM_RAW_SECRET_BYTES];
    ULONG LittleEndian; // the raw secret is X25519's result, little-endian already
} UPYM_ECDH_SECRET_OBJECT, *PUPYM_ECDH_SECRET_OBJECT;
static_assert(offsetof(UPYM_ECDH_SECRET_OBJECT, AnswerWord) == sizeof(PYM_OBJECT_HEADER));
static_assert(offsetof(UPYM_ECDH_SECRET_OBJECT, Value) == sizeof(PYM_OBJECT_HEADER) + 8);
static_assert(offsetof(UPYM_ECDH_SECRET_OBJECT, LittleEndian) == sizeof(PYM_OBJECT_HEADER) + 520);
static_assert(sizeof(UPYM_ECDH_SECRET_OBJECT) == sizeof(PYM_OBJECT_HEADER) + 528);

typedef struct _UPYM_DH_SECRET_OBJECT {
    PYM_SECRET_OBJECT Secret;
    ULONG AnswerWord;
    UCHAR Value[UPYM_RAW_SECRET_BYTES];
    ULONG Length;
} UPYM_DH_SECRET_OBJECT, *PUPYM_DH_SECRET_OBJECT;
static_assert(offsetof(UPYM_DH_SECRET_OBJECT, Value) == sizeof(PYM_OBJECT_HEADER) + 4);
static_assert(offsetof(UPYM_DH_SECRET_OBJECT, Length) == sizeof(PYM_OBJECT_HEADER) + 516);
static_assert(sizeof(UPYM_DH_SECRET_OBJECT) == sizeof(PYM_OBJECT_HEADER) + 520);
