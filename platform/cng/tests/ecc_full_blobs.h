// CNG's full ECC key blobs with one of their lengths changed, as a caller might send them: each
// length field one more and one less (the header's sums then miss the blob's length), the
// cofactor and the seed changed together with the bytes they count (the sums still hold), and
// the blob a byte short or long.
#pragma once

#include <bcrypt.h>

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

inline std::vector<std::pair<const char*, std::vector<UCHAR>>> MutatedFullEccBlobs(const std::vector<UCHAR>& Blob)
{
    typedef std::vector<UCHAR> BLOB;
    static const std::pair<const char*, size_t> lengths[] = {
        {"cbFieldLength", offsetof(BCRYPT_ECCFULLKEY_BLOB, cbFieldLength)},
        {"cbSubgroupOrder", offsetof(BCRYPT_ECCFULLKEY_BLOB, cbSubgroupOrder)},
        {"cbCofactor", offsetof(BCRYPT_ECCFULLKEY_BLOB, cbCofactor)},
        {"cbSeed", offsetof(BCRYPT_ECCFULLKEY_BLOB, cbSeed)}};
    auto withLength = [](BLOB Blob, size_t Offset, ULONG Value) {
        std::memcpy(Blob.data() + Offset, &Value, sizeof(Value));
        return Blob;
    };
    BCRYPT_ECCFULLKEY_BLOB header;
    std::memcpy(&header, Blob.data(), sizeof(header));
    std::vector<std::pair<const char*, BLOB>> blobs;
    for (const auto& [name, offset] : lengths) {
        ULONG value;
        std::memcpy(&value, Blob.data() + offset, sizeof(value));
        blobs.push_back({name, withLength(Blob, offset, value + 1)});
        blobs.push_back({name, withLength(Blob, offset, value - 1)});
    }
    size_t cofactor = sizeof(header) + 5 * header.cbFieldLength + header.cbSubgroupOrder;
    BLOB none = withLength(Blob, lengths[2].second, 0);
    BLOB wider = withLength(Blob, lengths[2].second, header.cbCofactor + 1);
    BLOB seeded = withLength(Blob, lengths[3].second, header.cbSeed + 20);
    none.erase(none.begin() + cofactor, none.begin() + cofactor + header.cbCofactor);
    wider.insert(wider.begin() + cofactor, 0);
    seeded.insert(seeded.begin() + cofactor + header.cbCofactor + header.cbSeed, 20, 0x5A);
    blobs.push_back({"no cofactor", none});
    blobs.push_back({"a cofactor a byte wider", wider});
    blobs.push_back({"a seed", seeded});
    blobs.push_back({"a byte short", BLOB(Blob.begin(), Blob.end() - 1)});
    BLOB longer = Blob;
    longer.push_back(0);
    blobs.push_back({"a byte long", longer});
    return blobs;
}
