// Block-metadata lists: allocation and access to the entries of one list.
#include "hzinternal.h"

// Keeps sizes, a compressed mark and a checksum for each block of a data buffer, in one allocation
// that holds a header followed by the entries. hzAllocBlockMetadata fixes blockCount from the data
// length, and the get and set calls check their index against it before they touch an entry.
// Nothing here locks, so callers that share a list must order their own access.
#define HZ_MAX_METADATA_DATA 0x3FFFFFFFULL
#define HZ_MIN_METADATA_BLOCK 1024U
#define HZ_MAX_METADATA_BLOCK 524288U
// The header, the entries and one spare entry.
#define HZ_METADATA_EXTRA_ENTRIES 3

int metadataBlockSizeValid(UINT32 blockSize)
{
    // The whole-input marker is accepted by itself, ahead of the range and power-of-two tests.
    if (blockSize == HZ_WHOLE_INPUT_BUFFER) {
        return 1;
    }
    return blockSize >= HZ_MIN_METADATA_BLOCK && blockSize <= HZ_MAX_METADATA_BLOCK
        && (blockSize & (blockSize - 1)) == 0;
}

int hzAllocBlockMetadata(HzBlockMetadata** list, UINT64 dataLength, UINT32 blockSize)
{
    if (list == NULL || dataLength == 0 || dataLength > HZ_MAX_METADATA_DATA
        || !metadataBlockSizeValid(blockSize)) {
        return HZ_BAD_PARAMETER;
    }
    // Rounds up so that a partial last block gets an entry: 100000 bytes in blocks of 65536 give
    // 165535 / 65536 = 2. The limits checked above keep the count at 1048576 or less before the
    // size is narrowed to 32 bits.
    UINT64 blockCount = (dataLength + blockSize - 1) / blockSize;
    HzBlockMetadata* made = (HzBlockMetadata*)osAlloc(
        (UINT32)((blockCount + HZ_METADATA_EXTRA_ENTRIES) * sizeof(HzBlockMetadataEntry)));
    if (made == NULL) {
        return HZ_FAILED;
    }
    // osAlloc returns zeroed memory, so the entries need no clearing; the caller's pointer is
    // written only on success.
    made->version = HZ_METADATA_VERSION;
    made->blockSize = blockSize;
    made->blockCount = blockCount;
    made->blocksRecorded = 0;
    *list = made;
    return HZ_OK;
}

int hzFreeBlockMetadata(HzBlockMetadata* list)
{
    if (list == NULL) {
        return HZ_BAD_PARAMETER;
    }
    osFree(list);
    return HZ_OK;
}

static int checkEntryIndex(UINT32 index, const HzBlockMetadata* list)
{
    if (list == NULL) {
        return HZ_BAD_PARAMETER;
    }
    // The last valid index is blockCount - 1, so the spare entry cannot be reached through get or
    // set.
    return index < list->blockCount ? HZ_OK : HZ_METADATA_INDEX;
}

static void getField(UINT32* out, UINT32 value)
{
    if (out != NULL) {
        *out = value;
    }
}

static void setField(UINT32* field, const UINT32* in)
{
    if (in != NULL) {
        *field = *in;
    }
}

int hzGetBlockMetadata(UINT32 index, const HzBlockMetadata* list, UINT32* previousSize,
    UINT32* compressedSize, UINT32* compressed, UINT32* checksum)
{
    int status = checkEntryIndex(index, list);
    if (status != HZ_OK) {
        return status;
    }
    // The cast only satisfies the accessor's non-const parameter; the entry is read, not changed.
    // A NULL output pointer skips its field.
    const HzBlockMetadataEntry* entry = hzBlockMetadataEntries((HzBlockMetadata*)list) + index;
    getField(previousSize, entry->previousSize);
    getField(compressedSize, entry->compressedSize);
    getField(compressed, entry->compressed);
    getField(checksum, entry->checksum);
    return HZ_OK;
}

int hzSetBlockMetadata(UINT32 index, HzBlockMetadata* list, const UINT32* previousSize,
    const UINT32* compressedSize, const UINT32* compressed, const UINT32* checksum)
{
    int status = checkEntryIndex(index, list);
    if (status != HZ_OK) {
        return status;
    }
    HzBlockMetadataEntry* entry = hzBlockMetadataEntries(list) + index;
    // A NULL input leaves the stored field as it was, so a caller can update one field alone.
    // blocksRecorded is not touched here.
    setField(&entry->previousSize, previousSize);
    setField(&entry->compressedSize, compressedSize);
    setField(&entry->compressed, compressed);
    setField(&entry->checksum, checksum);
    return HZ_OK;
}
