// MD2 as RFC 1319 defines it.
#pragma once

#include <ntdef.h>

#define MD2_DIGEST_LENGTH 16
#define MD2_BLOCK_LENGTH 16

struct MD2_STATE {
    UCHAR X[48];
    UCHAR Checksum[16];
    UCHAR Buffer[16];
    ULONG Count; // bytes in Buffer
};

void Md2Init(MD2_STATE* State);
void Md2Update(MD2_STATE* State, const UCHAR* Data, SIZE_T Length);
void Md2Final(MD2_STATE* State, UCHAR* Digest);
