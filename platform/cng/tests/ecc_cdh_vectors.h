// NIST's CAVS ECC CDH primitive vectors, Wycheproof's shared point with x = 0, and CNG's ECC
// key blobs, shared by the tests of both agreement paths.
#pragma once

#include <bcrypt.h>

#include <vector>

// A BCRYPT_ECCKEY_BLOB of the fields, d only in a private one.
inline std::vector<UCHAR> EccKeyBlob(ULONG Magic, ULONG Length, const std::vector<UCHAR>& X,
    const std::vector<UCHAR>& Y, const std::vector<UCHAR>& D = {})
{
    BCRYPT_ECCKEY_BLOB header = {Magic, Length};
    std::vector<UCHAR> blob((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    for (const std::vector<UCHAR>* field : {&X, &Y, &D}) {
        blob.insert(blob.end(), field->begin(), field->end());
    }
    return blob;
}

struct CdhVector {
    ULONG Row; // 0 P-256, 1 P-384, 2 P-521
    const char *PeerX, *PeerY, *D, *X, *Y, *Z;
};

// NIST CAVS ECC CDH primitive vectors, COUNT = 0 of P-256, P-384 and P-521 (QCAVS, dIUT,
// QIUT, ZIUT), then tcId 3 of Wycheproof's ecdh_secp256r1_ecpoint_test.json, a valid agreement
// whose shared point has x = 0 (its QIUT is d·G).
inline const CdhVector CdhVectors[] = {
    {0, "700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287",
        "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac",
        "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534",
        "ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230",
        "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141",
        "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b"},
    {1,
        "a7c76b970c3b5fe8b05d2838ae04ab47697b9eaf52e764592efda27fe7513272734466b400091adbf2d68c58e0c50066",
        "ac68f19f2e1cb879aed43a9969b91a0839c4c38a49749b661efedf243451915ed0905a32b060992b468c64766fc8437a",
        "3cc3122a68f0d95027ad38c067916ba0eb8c38894d22e1b15618b6818a661774ad463b205da88cf699ab4d43c9cf98a1",
        "9803807f2f6d2fd966cdd0290bd410c0190352fbec7ff6247de1302df86f25d34fe4a97bef60cff548355c015dbb3e5f",
        "ba26ca69ec2f5b5d9dad20cc9da711383a9dbe34ea3fa5a2af75b46502629ad54dd8b7d73a8abb06a3a3be47d650cc99",
        "5f9d29dc5e31a163060356213669c8ce132e22f57c9a04f40ba7fcead493b457e5621e766c40a2e3d4d6a04b25e533f1"},
    {2,
        "00685a48e86c79f0f0875f7bc18d25eb5fc8c0b07e5da4f4370f3a9490340854334b1e1b87fa395464c60626124a4e70d0f785601d37c09870ebf176666877a2046d",
        "01ba52c56fc8776d9e8f5db4f0cc27636d0b741bbe05400697942e80b739884a83bde99e0f6716939e632bc8986fa18dccd443a348b6c3e522497955a4f3c302f676",
        "017eecc07ab4b329068fba65e56a1f8890aa935e57134ae0ffcce802735151f4eac6564f6ee9974c5e6887a1fefee5743ae2241bfeb95d5ce31ddcb6f9edb4d6fc47",
        "00602f9d0cf9e526b29e22381c203c48a886c2b0673033366314f1ffbcba240ba42f4ef38a76174635f91e6b4ed34275eb01c8467d05ca80315bf1a7bbd945f550a5",
        "01b7c85f26f5d4b2d7355cf6b02117659943762b6d1db5ab4f1dbc44ce7b2946eb6c7de342962893fd387d1b73d7a8672d1f236961170b7eb3579953ee5cdc88cd2d",
        "005fc70477c3e63bc3954bd0df3ea0d1f41ee21746ed95fc5e1fdf90930d5e136672d72cc770742d1711c3c3a4c334a0ad9759436a4d3c5bf6e74b9578fac148c831"},
    {0, "58fd4168a87795603e2b04390285bdca6e57de6027fe211dd9d25e2212d29e62",
        "080d36bd224d7405509295eed02a17150e03b314f96da37445b0d1d29377d12c",
        "0a0d622a47e48f6bc1038ace438c6f528aa00ad2bd1da5f13ee46bf5f633d71a",
        "74618cbaaf69ff590f5fb58551ce4a948b5c7251d40e595a18b1ba6bbee6ada5",
        "bff403a8e99d53a70d3ce4610bfd05d4ba3a8855b6a0d363c81f7d078cdecd92",
        "0000000000000000000000000000000000000000000000000000000000000000"},
};
