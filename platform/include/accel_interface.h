// The accelerator driver's published interface: its device interface class, the direct-call
// interface it answers IRP_MN_QUERY_INTERFACE with, service types, statuses and events.
#pragma once

#include <guiddef.h>
#include <winnt.h>

#include <cstddef>

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _MDL MDL, *PMDL;

// Device interface class of the accelerators.
DEFINE_GUID(GUID_ACCEL_DEVICE_INTERFACE, 0xFF53FCFA, 0x270D, 0x4511, 0xA2, 0x3D, 0xC4, 0xE6, 0xEB, 0x07, 0x6A, 0x8E);
// Interface type of the direct-call interface.
DEFINE_GUID(GUID_ACCEL_INTERFACE, 0x0E1614DC, 0xAC99, 0x4AA6, 0xB9, 0x5E, 0x0E, 0x74, 0x74, 0x1F, 0xC1, 0xEB);
// Custom target-device-change events raised on the device's file objects.
DEFINE_GUID(GUID_ACCEL_EVENT_SUSPEND, 0xB80BF6E7, 0x905A, 0x436F, 0x9E, 0x03, 0x9B, 0xC4, 0x09, 0xDF, 0x50, 0x06);
DEFINE_GUID(GUID_ACCEL_EVENT_RESTART, 0x64499928, 0x2BEB, 0x4618, 0xAA, 0xD1, 0xA3, 0xE9, 0xD9, 0xEC, 0x33, 0x6C);

#define ACCEL_INTERFACE_SIZE 704
#define ACCEL_INTERFACE_VERSION 2
#define ACCEL_INTERFACE_ENTRIES 84

typedef enum _ACCEL_SERVICE_TYPE {
    AccelServiceCompression = 1,
    AccelServiceAsymmetric = 5,
    AccelServiceSymmetric = 6,
} ACCEL_SERVICE_TYPE;

// Cipher ids of a symmetric session set-up.
typedef enum _ACCEL_CIPHER_MODE {
    AccelCipherCfb = 1,
    AccelCipherEcb = 3,
    AccelCipherCbc = 4,
    AccelCipherCcm = 6,
    AccelCipherGcm = 7,
    AccelCipherXts = 16,
} ACCEL_CIPHER_MODE;

// What every entry answers.
typedef INT ACCEL_STATUS;
#define ACCEL_STATUS_SUCCESS 0
#define ACCEL_STATUS_FAIL (-1)
#define ACCEL_STATUS_RETRY (-2)
#define ACCEL_STATUS_NO_MEMORY (-3)
#define ACCEL_STATUS_INVALID_PARAM (-4)
#define ACCEL_STATUS_TIMEOUT (-5)
#define ACCEL_STATUS_FATAL (-6)
#define ACCEL_STATUS_UNSUPPORTED (-7)
#define ACCEL_STATUS_DATA_ERROR (-10) // compressed data that does not decode
#define ACCEL_STATUS_BUFFER_TOO_SMALL (-11)

// One service instance of one type on one device; the address of the driver's record of it.
typedef PVOID ACCEL_SERVICE_HANDLE;
typedef ACCEL_SERVICE_HANDLE* PACCEL_SERVICE_HANDLE;
// A completion routine of an asynchronous request; crypto callers always pass none.
typedef PVOID ACCEL_CALLBACK;
// How the compression service completes a submission of entries 59 and 61: the submission's
// cookie, the request's status, its operation record and its results record.
typedef void (*PACCEL_COMPRESSION_CALLBACK)(PVOID Cookie, ACCEL_STATUS Status, PVOID OperationData, PVOID Results);

// Information of one service instance.
typedef struct _ACCEL_INSTANCE_INFO {
    UCHAR Data[924];
    ULONG InstanceId;                                       // 0 for a shared instance; non-zero: set aside for a particular user
    ULONG Reserved;
} ACCEL_INSTANCE_INFO, *PACCEL_INSTANCE_INFO;
static_assert(sizeof(ACCEL_INSTANCE_INFO) == 932 && offsetof(ACCEL_INSTANCE_INFO, InstanceId) == 924);

// ---- Operation data of the modular arithmetic entries ----

// A number: Length bytes, most significant first, leading zeros allowed. A result fills all
// Length bytes of the caller's buffer, right-aligned behind zeros.
typedef struct _ACCEL_FLAT_BUFFER {
    ULONG Length;
    PUCHAR Buffer;
} ACCEL_FLAT_BUFFER, *PACCEL_FLAT_BUFFER;
static_assert(sizeof(ACCEL_FLAT_BUFFER) == 16 && offsetof(ACCEL_FLAT_BUFFER, Buffer) == 8);

// Entry 39: the output ACCEL_FLAT_BUFFER receives Base ^ Exponent mod Modulus.
typedef struct _ACCEL_MOD_EXP_OP_DATA {
    ACCEL_FLAT_BUFFER Modulus;
    ACCEL_FLAT_BUFFER Base;
    ACCEL_FLAT_BUFFER Exponent;
} ACCEL_MOD_EXP_OP_DATA, *PACCEL_MOD_EXP_OP_DATA;
static_assert(sizeof(ACCEL_MOD_EXP_OP_DATA) == 48 && offsetof(ACCEL_MOD_EXP_OP_DATA, Base) == 16 &&
              offsetof(ACCEL_MOD_EXP_OP_DATA, Exponent) == 32);

// Entry 40: the output ACCEL_FLAT_BUFFER receives Value ^ -1 mod Modulus.
typedef struct _ACCEL_MOD_INV_OP_DATA {
    ACCEL_FLAT_BUFFER Value;
    ACCEL_FLAT_BUFFER Modulus;
} ACCEL_MOD_INV_OP_DATA, *PACCEL_MOD_INV_OP_DATA;
static_assert(sizeof(ACCEL_MOD_INV_OP_DATA) == 32 && offsetof(ACCEL_MOD_INV_OP_DATA, Modulus) == 16);

// Entry 41: the output INT receives 1 when the candidate passes every test asked for, else 0.
typedef struct _ACCEL_PRIME_TEST_OP_DATA {
    ACCEL_FLAT_BUFFER Candidate;
    ULONG TrialDivision; // first pre-test: no prime factor below 2000
    ULONG FermatTest;    // second pre-test: 2 ^ (candidate - 1) mod candidate is 1
    ULONG WitnessCount;
    ACCEL_FLAT_BUFFER Witnesses; // Miller-Rabin bases in [1, candidate - 1], of one length each
    ULONG CallerFlag;
} ACCEL_PRIME_TEST_OP_DATA, *PACCEL_PRIME_TEST_OP_DATA;
static_assert(sizeof(ACCEL_PRIME_TEST_OP_DATA) == 56 && offsetof(ACCEL_PRIME_TEST_OP_DATA, TrialDivision) == 16 &&
              offsetof(ACCEL_PRIME_TEST_OP_DATA, FermatTest) == 20 &&
              offsetof(ACCEL_PRIME_TEST_OP_DATA, WitnessCount) == 24 &&
              offsetof(ACCEL_PRIME_TEST_OP_DATA, Witnesses) == 32 && offsetof(ACCEL_PRIME_TEST_OP_DATA, CallerFlag) == 48);

// ---- Operation data of the TLS PRF entries ----

// The labels the accelerator holds itself; any other label travels in the record.
typedef enum _ACCEL_TLS_LABEL {
    AccelTlsLabelMasterSecret = 1,   // "master secret"
    AccelTlsLabelKeyExpansion = 2,   // "key expansion"
    AccelTlsLabelClientFinished = 3, // "client finished"
    AccelTlsLabelServerFinished = 4, // "server finished"
    AccelTlsLabelGiven = 5,          // the record's label
} ACCEL_TLS_LABEL;

// The hash of entry 45's PRF.
typedef enum _ACCEL_HASH_ID {
    AccelHashNone = 0,
    AccelHashMd5 = 1,
    AccelHashSha1 = 2,
    AccelHashSha256 = 4,
    AccelHashSha384 = 5,
    AccelHashSha512 = 6,
} ACCEL_HASH_ID;

// Entries 44 (TLS 1.0 and 1.1: P_MD5 over the secret's first half XOR P_SHA-1 over its second,
// a secret of at most 128 bytes) and 45 (TLS 1.2: P_hash, a secret of at most the hash's block):
// the first ResultLength bytes of the output ACCEL_FLAT_BUFFER receive PRF(secret, label,
// seed). The label is the one its code names, or Label for AccelTlsLabelGiven.
typedef struct _ACCEL_TLS_PRF_OP {
    ULONG LabelCode; // ACCEL_TLS_LABEL
    ULONG Reserved0;
    ACCEL_FLAT_BUFFER Secret;
    ACCEL_FLAT_BUFFER Seed;
    ULONG ResultLength;
    ULONG Reserved1;
    ACCEL_FLAT_BUFFER Label;
} ACCEL_TLS_PRF_OP, *PACCEL_TLS_PRF_OP;
static_assert(sizeof(ACCEL_TLS_PRF_OP) == 64 && offsetof(ACCEL_TLS_PRF_OP, Secret) == 8 &&
              offsetof(ACCEL_TLS_PRF_OP, Seed) == 24 && offsetof(ACCEL_TLS_PRF_OP, ResultLength) == 40 &&
              offsetof(ACCEL_TLS_PRF_OP, Label) == 48);

// ---- Operation data of the elliptic-curve entries ----

// Entries 28 (ECDSA keys, EcdhOperation 0) and 31 (public keys and ECDH, EcdhOperation 1): the
// outputs X and Y (ACCEL_FLAT_BUFFERs) receive K times the point (X, Y) on
// y^2 = x^3 + A x + B over P; the flag is set when the product is a point of the curve.
typedef struct _ACCEL_EC_POINT_MULTIPLY_DATA {
    ACCEL_FLAT_BUFFER K;
    ACCEL_FLAT_BUFFER X;
    ACCEL_FLAT_BUFFER Y;
    ACCEL_FLAT_BUFFER A;
    ACCEL_FLAT_BUFFER B;
    ACCEL_FLAT_BUFFER P;
    ACCEL_FLAT_BUFFER Cofactor; // always empty
    ULONG FieldType;            // 1: a prime field
    ULONG EcdhOperation;
} ACCEL_EC_POINT_MULTIPLY_DATA, *PACCEL_EC_POINT_MULTIPLY_DATA;
static_assert(sizeof(ACCEL_EC_POINT_MULTIPLY_DATA) == 120 && offsetof(ACCEL_EC_POINT_MULTIPLY_DATA, X) == 16 &&
              offsetof(ACCEL_EC_POINT_MULTIPLY_DATA, Y) == 32 && offsetof(ACCEL_EC_POINT_MULTIPLY_DATA, A) == 48 &&
              offsetof(ACCEL_EC_POINT_MULTIPLY_DATA, B) == 64 && offsetof(ACCEL_EC_POINT_MULTIPLY_DATA, P) == 80 &&
              offsetof(ACCEL_EC_POINT_MULTIPLY_DATA, Cofactor) == 96 &&
              offsetof(ACCEL_EC_POINT_MULTIPLY_DATA, FieldType) == 112 &&
              offsetof(ACCEL_EC_POINT_MULTIPLY_DATA, EcdhOperation) == 116);

#define ACCEL_MONTGOMERY_CURVE25519 1

// Entry 33: the output X (an ACCEL_FLAT_BUFFER) receives the u-coordinate of K times the base
// point (BasePoint 1) or of K times the point u = X (BasePoint 0), all numbers big-endian; K is
// clamped as an X25519 scalar. The flag is set unless the product is the neutral point.
typedef struct _ACCEL_EC_MONTGOMERY_MULTIPLY_DATA {
    ULONG CurveKind; // ACCEL_MONTGOMERY_CURVE25519
    ULONG BasePoint;
    ACCEL_FLAT_BUFFER K;
    ACCEL_FLAT_BUFFER X; // empty with BasePoint 1
    ACCEL_FLAT_BUFFER Y; // always empty
} ACCEL_EC_MONTGOMERY_MULTIPLY_DATA, *PACCEL_EC_MONTGOMERY_MULTIPLY_DATA;
static_assert(sizeof(ACCEL_EC_MONTGOMERY_MULTIPLY_DATA) == 56 && offsetof(ACCEL_EC_MONTGOMERY_MULTIPLY_DATA, K) == 8 &&
              offsetof(ACCEL_EC_MONTGOMERY_MULTIPLY_DATA, X) == 24 && offsetof(ACCEL_EC_MONTGOMERY_MULTIPLY_DATA, Y) == 40);

// Entry 36: the outputs R and S (ACCEL_FLAT_BUFFERs) receive the ECDSA signature of M with the
// private key D and the nonce K in [1, N - 1]; the flag is set once both are non-zero.
typedef struct _ACCEL_ECDSA_SIGN_DATA {
    ACCEL_FLAT_BUFFER Gx;
    ACCEL_FLAT_BUFFER Gy;
    ACCEL_FLAT_BUFFER N;
    ACCEL_FLAT_BUFFER P;
    ACCEL_FLAT_BUFFER A;
    ACCEL_FLAT_BUFFER B;
    ACCEL_FLAT_BUFFER K;
    ACCEL_FLAT_BUFFER M; // the hash, cut by the caller
    ACCEL_FLAT_BUFFER D;
    ULONG FieldType;
    ULONG Reserved;
} ACCEL_ECDSA_SIGN_DATA, *PACCEL_ECDSA_SIGN_DATA;
static_assert(sizeof(ACCEL_ECDSA_SIGN_DATA) == 152 && offsetof(ACCEL_ECDSA_SIGN_DATA, N) == 32 &&
              offsetof(ACCEL_ECDSA_SIGN_DATA, P) == 48 && offsetof(ACCEL_ECDSA_SIGN_DATA, K) == 96 &&
              offsetof(ACCEL_ECDSA_SIGN_DATA, M) == 112 && offsetof(ACCEL_ECDSA_SIGN_DATA, D) == 128 &&
              offsetof(ACCEL_ECDSA_SIGN_DATA, FieldType) == 144 && offsetof(ACCEL_ECDSA_SIGN_DATA, Reserved) == 148);

// Entry 37: the output BOOLEAN is set when (R, S) is a signature of M under the public key (X, Y).
typedef struct _ACCEL_ECDSA_VERIFY_DATA {
    ACCEL_FLAT_BUFFER Gx;
    ACCEL_FLAT_BUFFER Gy;
    ACCEL_FLAT_BUFFER N;
    ACCEL_FLAT_BUFFER P;
    ACCEL_FLAT_BUFFER A;
    ACCEL_FLAT_BUFFER B;
    ACCEL_FLAT_BUFFER M;
    ACCEL_FLAT_BUFFER R;
    ACCEL_FLAT_BUFFER S;
    ACCEL_FLAT_BUFFER X;
    ACCEL_FLAT_BUFFER Y;
    ULONG FieldType;
    ULONG Reserved;
} ACCEL_ECDSA_VERIFY_DATA, *PACCEL_ECDSA_VERIFY_DATA;
static_assert(sizeof(ACCEL_ECDSA_VERIFY_DATA) == 184 && offsetof(ACCEL_ECDSA_VERIFY_DATA, M) == 96 &&
              offsetof(ACCEL_ECDSA_VERIFY_DATA, R) == 112 && offsetof(ACCEL_ECDSA_VERIFY_DATA, S) == 128 &&
              offsetof(ACCEL_ECDSA_VERIFY_DATA, X) == 144 && offsetof(ACCEL_ECDSA_VERIFY_DATA, Y) == 160 &&
              offsetof(ACCEL_ECDSA_VERIFY_DATA, FieldType) == 176 && offsetof(ACCEL_ECDSA_VERIFY_DATA, Reserved) == 180);

// ---- Operation data of the DH entries ----

// Entry 18: the output ACCEL_FLAT_BUFFER receives G ^ X mod P over all of its bytes.
typedef struct _ACCEL_DH_PHASE1_OP {
    ACCEL_FLAT_BUFFER P;
    ACCEL_FLAT_BUFFER G;
    ACCEL_FLAT_BUFFER X;
} ACCEL_DH_PHASE1_OP, *PACCEL_DH_PHASE1_OP;
static_assert(sizeof(ACCEL_DH_PHASE1_OP) == 48 && offsetof(ACCEL_DH_PHASE1_OP, G) == 16 &&
              offsetof(ACCEL_DH_PHASE1_OP, X) == 32);

// Entry 19: the output ACCEL_FLAT_BUFFER receives PeerPublic ^ X mod P over all of its bytes.
typedef struct _ACCEL_DH_PHASE2_OP {
    ACCEL_FLAT_BUFFER P;
    ACCEL_FLAT_BUFFER PeerPublic;
    ACCEL_FLAT_BUFFER X;
} ACCEL_DH_PHASE2_OP, *PACCEL_DH_PHASE2_OP;
static_assert(sizeof(ACCEL_DH_PHASE2_OP) == 48 && offsetof(ACCEL_DH_PHASE2_OP, PeerPublic) == 16 &&
              offsetof(ACCEL_DH_PHASE2_OP, X) == 32);

// ---- Operation data of the DSA entries ----

// Entry 21: with c = X mod 2q, the output P (an ACCEL_FLAT_BUFFER of L/8 bytes) receives
// X - (c - 1); the flag is set when that is at least 2^(L-1).
typedef struct _ACCEL_DSA_P_OP {
    ACCEL_FLAT_BUFFER X;
    ACCEL_FLAT_BUFFER Q;
} ACCEL_DSA_P_OP, *PACCEL_DSA_P_OP;
static_assert(sizeof(ACCEL_DSA_P_OP) == 32 && offsetof(ACCEL_DSA_P_OP, Q) == 16);

// Entry 22: the output G receives H ^ ((P - 1) / Q) mod P; the flag is set when it is above 1.
typedef struct _ACCEL_DSA_G_OP {
    ACCEL_FLAT_BUFFER P;
    ACCEL_FLAT_BUFFER Q;
    ACCEL_FLAT_BUFFER H;
} ACCEL_DSA_G_OP, *PACCEL_DSA_G_OP;
static_assert(sizeof(ACCEL_DSA_G_OP) == 48 && offsetof(ACCEL_DSA_G_OP, Q) == 16 && offsetof(ACCEL_DSA_G_OP, H) == 32);

// Entry 23: the output Y receives G ^ X mod P; the flag is set when it is above 1.
typedef struct _ACCEL_DSA_Y_OP {
    ACCEL_FLAT_BUFFER P;
    ACCEL_FLAT_BUFFER G;
    ACCEL_FLAT_BUFFER X;
} ACCEL_DSA_Y_OP, *PACCEL_DSA_Y_OP;
static_assert(sizeof(ACCEL_DSA_Y_OP) == 48 && offsetof(ACCEL_DSA_Y_OP, G) == 16 && offsetof(ACCEL_DSA_Y_OP, X) == 32);

// Entry 26: the outputs R and S receive the DSA signature of Z (the hash, cut by the caller)
// with the private value X and the per-message number K in [1, Q - 1]; the flag is set once
// both are non-zero.
typedef struct _ACCEL_DSA_SIGN_OP {
    ACCEL_FLAT_BUFFER P;
    ACCEL_FLAT_BUFFER Q;
    ACCEL_FLAT_BUFFER G;
    ACCEL_FLAT_BUFFER X;
    ACCEL_FLAT_BUFFER K;
    ACCEL_FLAT_BUFFER Z;
} ACCEL_DSA_SIGN_OP, *PACCEL_DSA_SIGN_OP;
static_assert(sizeof(ACCEL_DSA_SIGN_OP) == 96 && offsetof(ACCEL_DSA_SIGN_OP, Q) == 16 &&
              offsetof(ACCEL_DSA_SIGN_OP, G) == 32 && offsetof(ACCEL_DSA_SIGN_OP, X) == 48 &&
              offsetof(ACCEL_DSA_SIGN_OP, K) == 64 && offsetof(ACCEL_DSA_SIGN_OP, Z) == 80);

// Entry 27: the output BOOLEAN is set when (R, S) is a signature of Z under the public value Y.
typedef struct _ACCEL_DSA_VERIFY_OP {
    ACCEL_FLAT_BUFFER P;
    ACCEL_FLAT_BUFFER Q;
    ACCEL_FLAT_BUFFER G;
    ACCEL_FLAT_BUFFER Y;
    ACCEL_FLAT_BUFFER Z;
    ACCEL_FLAT_BUFFER R;
    ACCEL_FLAT_BUFFER S;
} ACCEL_DSA_VERIFY_OP, *PACCEL_DSA_VERIFY_OP;
static_assert(sizeof(ACCEL_DSA_VERIFY_OP) == 112 && offsetof(ACCEL_DSA_VERIFY_OP, Q) == 16 &&
              offsetof(ACCEL_DSA_VERIFY_OP, G) == 32 && offsetof(ACCEL_DSA_VERIFY_OP, Y) == 48 &&
              offsetof(ACCEL_DSA_VERIFY_OP, Z) == 64 && offsetof(ACCEL_DSA_VERIFY_OP, R) == 80 &&
              offsetof(ACCEL_DSA_VERIFY_OP, S) == 96);

// ---- Operation data of the RSA entries ----

// An RSA public key: the modulus n and the public exponent e.
typedef struct _ACCEL_RSA_PUBLIC_KEY {
    ACCEL_FLAT_BUFFER Modulus;
    ACCEL_FLAT_BUFFER PublicExponent;
} ACCEL_RSA_PUBLIC_KEY, *PACCEL_RSA_PUBLIC_KEY;
static_assert(sizeof(ACCEL_RSA_PUBLIC_KEY) == 32 && offsetof(ACCEL_RSA_PUBLIC_KEY, PublicExponent) == 16);

#define ACCEL_RSA_KEY_VERSION_TWO_PRIME 1
#define ACCEL_RSA_REPRESENTATION_EXPONENT 1 // n and d
#define ACCEL_RSA_REPRESENTATION_CRT 2      // p, q, dp, dq and qInv

// An RSA private key of two primes in one of its two representations.
typedef struct _ACCEL_RSA_PRIVATE_KEY {
    ULONG Version;        // ACCEL_RSA_KEY_VERSION_TWO_PRIME
    ULONG Representation; // ACCEL_RSA_REPRESENTATION_*
    ACCEL_FLAT_BUFFER Modulus;
    ACCEL_FLAT_BUFFER PrivateExponent;
    ACCEL_FLAT_BUFFER Prime1;
    ACCEL_FLAT_BUFFER Prime2;
    ACCEL_FLAT_BUFFER Exponent1;   // d mod (p - 1)
    ACCEL_FLAT_BUFFER Exponent2;   // d mod (q - 1)
    ACCEL_FLAT_BUFFER Coefficient; // q ^ -1 mod p
} ACCEL_RSA_PRIVATE_KEY, *PACCEL_RSA_PRIVATE_KEY;
static_assert(sizeof(ACCEL_RSA_PRIVATE_KEY) == 120 && offsetof(ACCEL_RSA_PRIVATE_KEY, Representation) == 4 &&
              offsetof(ACCEL_RSA_PRIVATE_KEY, Modulus) == 8 && offsetof(ACCEL_RSA_PRIVATE_KEY, PrivateExponent) == 24 &&
              offsetof(ACCEL_RSA_PRIVATE_KEY, Prime1) == 40 && offsetof(ACCEL_RSA_PRIVATE_KEY, Prime2) == 56 &&
              offsetof(ACCEL_RSA_PRIVATE_KEY, Exponent1) == 72 && offsetof(ACCEL_RSA_PRIVATE_KEY, Exponent2) == 88 &&
              offsetof(ACCEL_RSA_PRIVATE_KEY, Coefficient) == 104);

// Entry 15: the output ACCEL_FLAT_BUFFER receives Input ^ e mod n; the input is exactly as
// long as the modulus and below it.
typedef struct _ACCEL_RSA_ENCRYPT_OP {
    PACCEL_RSA_PUBLIC_KEY PublicKey;
    ACCEL_FLAT_BUFFER Input;
} ACCEL_RSA_ENCRYPT_OP, *PACCEL_RSA_ENCRYPT_OP;
static_assert(sizeof(ACCEL_RSA_ENCRYPT_OP) == 24 && offsetof(ACCEL_RSA_ENCRYPT_OP, Input) == 8);

// Entry 16: the output ACCEL_FLAT_BUFFER receives Input ^ d mod n, by the key's representation.
typedef struct _ACCEL_RSA_DECRYPT_OP {
    PACCEL_RSA_PRIVATE_KEY PrivateKey;
    ACCEL_FLAT_BUFFER Input;
} ACCEL_RSA_DECRYPT_OP, *PACCEL_RSA_DECRYPT_OP;
static_assert(sizeof(ACCEL_RSA_DECRYPT_OP) == 24 && offsetof(ACCEL_RSA_DECRYPT_OP, Input) == 8);

// Entry 14: from the primes and the public exponent, the first output (ACCEL_RSA_PRIVATE_KEY)
// receives n, d, dP, dQ and qInv and the second (ACCEL_RSA_PUBLIC_KEY) n, each over all of its
// buffer's bytes; the records' other fields are the caller's.
typedef struct _ACCEL_RSA_KEYGEN_OP {
    ACCEL_FLAT_BUFFER Prime1;
    ACCEL_FLAT_BUFFER Prime2;
    ULONG ModulusLength;  // bytes
    ULONG Version;        // ACCEL_RSA_KEY_VERSION_TWO_PRIME
    ULONG Representation; // ACCEL_RSA_REPRESENTATION_CRT
    ULONG Reserved;
    ACCEL_FLAT_BUFFER PublicExponent;
} ACCEL_RSA_KEYGEN_OP, *PACCEL_RSA_KEYGEN_OP;
static_assert(sizeof(ACCEL_RSA_KEYGEN_OP) == 64 && offsetof(ACCEL_RSA_KEYGEN_OP, Prime2) == 16 &&
              offsetof(ACCEL_RSA_KEYGEN_OP, ModulusLength) == 32 && offsetof(ACCEL_RSA_KEYGEN_OP, Version) == 36 &&
              offsetof(ACCEL_RSA_KEYGEN_OP, Representation) == 40 &&
              offsetof(ACCEL_RSA_KEYGEN_OP, PublicExponent) == 48);

// ---- Records of the compression entries ----

// Entry 54: what the compression service offers; a flag counts as offered when it is 1.
typedef struct _ACCEL_COMPRESSION_CAPABILITIES {
    ULONG Reserved0[12];
    ULONG Deflate[4]; // deflate kinds
    ULONG Lz4[3];     // LZ4 kinds
    ULONG Lz4s;
    ULONG Reserved1[4];
} ACCEL_COMPRESSION_CAPABILITIES, *PACCEL_COMPRESSION_CAPABILITIES;
static_assert(sizeof(ACCEL_COMPRESSION_CAPABILITIES) == 96 && offsetof(ACCEL_COMPRESSION_CAPABILITIES, Deflate) == 48 &&
              offsetof(ACCEL_COMPRESSION_CAPABILITIES, Lz4) == 64 && offsetof(ACCEL_COMPRESSION_CAPABILITIES, Lz4s) == 76);

// Entry 57: the CRC-64 model of the uncompressed data of a session's requests.
typedef struct _ACCEL_CRC64_CONTROL {
    ULONG64 Polynomial;
    ULONG64 Initial;
    ULONG ReflectIn;
    ULONG ReflectOut;
    ULONG64 XorOut;
} ACCEL_CRC64_CONTROL, *PACCEL_CRC64_CONTROL;
static_assert(sizeof(ACCEL_CRC64_CONTROL) == 32 && offsetof(ACCEL_CRC64_CONTROL, ReflectIn) == 16 &&
              offsetof(ACCEL_CRC64_CONTROL, XorOut) == 24);

#define ACCEL_COMPRESSION_DEFLATE 3
#define ACCEL_COMPRESSION_LZ4 4
#define ACCEL_COMPRESSION_LZ4S 5

#define ACCEL_HUFFMAN_STATIC 0
#define ACCEL_HUFFMAN_DYNAMIC 2

#define ACCEL_CHECKSUM_CRC32 1
#define ACCEL_CHECKSUM_ADLER32 2
#define ACCEL_CHECKSUM_XXHASH32 4

// Entries 72 and 55: what a compression session is opened with.
typedef struct _ACCEL_COMPRESSION_SETUP {
    ULONG Level;
    ULONG CompressionType; // ACCEL_COMPRESSION_*
    ULONG HuffmanKind;     // ACCEL_HUFFMAN_*
    ULONG FlushKind;       // 4: every request ends its blocks; 0: one request is the whole stream
    ULONG Direction;       // 2: both
    ULONG SessionState;    // 1: stateless
    ULONG WindowSize;      // 0: the algorithm's default
    ULONG MinMatch;        // LZ4s: 1 for a four-byte minimum match
    ULONG Lz4BlockSize;    // LZ4: 2
    ULONG Reserved0;
    ULONG Lz4BlockIndependence; // LZ4: 1
    ULONG ChecksumKind;    // ACCEL_CHECKSUM_*
    ULONG Reserved1;
    ULONG Padding;
    ACCEL_CRC64_CONTROL Crc64;
} ACCEL_COMPRESSION_SETUP, *PACCEL_COMPRESSION_SETUP;
static_assert(sizeof(ACCEL_COMPRESSION_SETUP) == 88 && offsetof(ACCEL_COMPRESSION_SETUP, MinMatch) == 28 &&
              offsetof(ACCEL_COMPRESSION_SETUP, ChecksumKind) == 44 && offsetof(ACCEL_COMPRESSION_SETUP, Crc64) == 56);

// Entry 73: the query codes 1 to 256 ask the private metadata size of a buffer list of that
// many flat buffers.
#define ACCEL_QUERY_MAX_BUFFER_LIST 256

// Entries 59, 61 and 77: the memory of one side of a request, as flat buffers. The device reads
// the first 32 bytes; entry 77 also fills the data address and total length behind them, where
// the caller keeps them for every list. Flat-buffer addresses are what the device reaches the
// memory at (on this platform, its kernel address).
typedef struct _ACCEL_BUFFER_LIST {
    ULONG NumBuffers;            // buffers in use; for entry 77, the room in Buffers
    PACCEL_FLAT_BUFFER Buffers;
    PVOID Reserved;              // 0
    PVOID PrivateMetadata;       // of the size entry 73 gives for the list's room
    PVOID DataAddress;           // system address of the data
    ULONG TotalLength;           // the sum of the flat buffers' lengths
} ACCEL_BUFFER_LIST, *PACCEL_BUFFER_LIST;
static_assert(sizeof(ACCEL_BUFFER_LIST) == 48 && offsetof(ACCEL_BUFFER_LIST, Buffers) == 8 &&
              offsetof(ACCEL_BUFFER_LIST, PrivateMetadata) == 24 && offsetof(ACCEL_BUFFER_LIST, DataAddress) == 32 &&
              offsetof(ACCEL_BUFFER_LIST, TotalLength) == 40);
#define ACCEL_MAX_FLAT_BUFFERS 256

// Symmetric buffer lists (entries 0 and 13) carry their flat buffers right behind the 32 bytes
// of ACCEL_BUFFER_LIST the device reads, over the caller's data address and total length.
#define ACCEL_SYM_BUFFER_LIST_HEAD 32

// ---- Symmetric sessions and operations (entries 0, 1, 2, 12) ----

#define ACCEL_SYM_KIND_CIPHER 1
#define ACCEL_SYM_KIND_HASH 2
#define ACCEL_SYM_KIND_AUTHENTICATED_CIPHER 3
#define ACCEL_SYM_ENCRYPT 1
#define ACCEL_SYM_DECRYPT 2
#define ACCEL_SYM_AUTH_CCM 8
#define ACCEL_SYM_AUTH_GCM 9
// A hash session's AuthId, with AuthMode 1 and the digest length in TagLength.
#define ACCEL_SYM_HASH_MD5 1
#define ACCEL_SYM_HASH_SHA1 2
#define ACCEL_SYM_HASH_SHA256 4
#define ACCEL_SYM_HASH_SHA384 5
#define ACCEL_SYM_HASH_SHA512 6
#define ACCEL_SYM_AUTH_MODE_PLAIN 1
#define ACCEL_SYM_MAX_KEY 64

// Entries 1 and 2: a session's set-up, zero-filled before use. The key is read at set-up only.
typedef struct _ACCEL_SYM_SESSION_SETUP {
    ULONG One;             // 1
    ULONG Kind;            // ACCEL_SYM_KIND_*
    ULONG CipherMode;      // ACCEL_CIPHER_MODE
    ULONG KeyLength;       // bytes
    PUCHAR Key;
    ULONG Direction;       // ACCEL_SYM_ENCRYPT or ACCEL_SYM_DECRYPT
    ULONG Reserved0;
    ULONG AuthId;          // ACCEL_SYM_AUTH_CCM or ACCEL_SYM_AUTH_GCM, a hash's ACCEL_SYM_HASH_*, else 0
    ULONG AuthMode;        // 2 with CCM and GCM, 1 with a hash, else 0
    ULONG TagLength;       // CCM and GCM; a hash's digest length
    UCHAR Reserved1[16];
    ULONG AadLength;       // CCM and GCM
    UCHAR Reserved2[32];
    ULONG Order;           // CCM encryption 1, decryption 2; GCM encryption 2, decryption 1
    UCHAR Reserved3[12];
} ACCEL_SYM_SESSION_SETUP, *PACCEL_SYM_SESSION_SETUP;
static_assert(sizeof(ACCEL_SYM_SESSION_SETUP) == 112 && offsetof(ACCEL_SYM_SESSION_SETUP, Key) == 16 &&
              offsetof(ACCEL_SYM_SESSION_SETUP, Direction) == 24 && offsetof(ACCEL_SYM_SESSION_SETUP, AuthId) == 32 &&
              offsetof(ACCEL_SYM_SESSION_SETUP, TagLength) == 40 && offsetof(ACCEL_SYM_SESSION_SETUP, AadLength) == 60 &&
              offsetof(ACCEL_SYM_SESSION_SETUP, Order) == 96);

// Entry 0 for a cipher session: Length bytes from Offset of the source list to the same place
// of the destination list. ECB, CBC and XTS read the IV block (XTS: the data unit's sequence
// number, little-endian, zero-extended to the 16-byte tweak; the whole length is one data
// unit); CBC leaves the next IV there. CCM reads the nonce from byte 1 of the IV block and the
// associated data from byte 18 of the associated-data block, and writes the tag right behind
// the result in the destination; GCM reads the nonce and the associated data from their
// blocks' starts and writes the tag to Tag. Both write the tag they computed, on decryption too.
//
// Entry 0 for a hash session: HashLength bytes from HashOffset of the list (source and
// destination alike) are one packet of a message: a whole message, a partial (a multiple of
// the block length, more to come) or the last part, the last two with or without data. A whole
// message and a last part write the digest to Tag. The state between packets lives in the
// session's memory and holds no address, so a copy of the memory whose first 8 bytes name the
// copy's own working area continues the message where the original stood.
typedef struct _ACCEL_SYM_OP_DATA {
    PVOID Session;
    LONG PacketType;       // ACCEL_SYM_PACKET_*; a cipher session takes a whole message only
    ULONG Reserved0;
    PUCHAR Iv;
    ULONG IvLength;        // the nonce length with CCM and GCM
    ULONG Offset;
    ULONG Length;
    ULONG HashOffset;
    ULONG HashLength;
    ULONG Reserved1;
    PUCHAR Tag;            // GCM; a hash's digest
    PUCHAR AssociatedData; // CCM and GCM
} ACCEL_SYM_OP_DATA, *PACCEL_SYM_OP_DATA;
static_assert(sizeof(ACCEL_SYM_OP_DATA) == 64 && offsetof(ACCEL_SYM_OP_DATA, PacketType) == 8 &&
              offsetof(ACCEL_SYM_OP_DATA, Iv) == 16 && offsetof(ACCEL_SYM_OP_DATA, IvLength) == 24 &&
              offsetof(ACCEL_SYM_OP_DATA, Offset) == 28 && offsetof(ACCEL_SYM_OP_DATA, Length) == 32 &&
              offsetof(ACCEL_SYM_OP_DATA, HashOffset) == 36 && offsetof(ACCEL_SYM_OP_DATA, HashLength) == 40 &&
              offsetof(ACCEL_SYM_OP_DATA, Tag) == 48 && offsetof(ACCEL_SYM_OP_DATA, AssociatedData) == 56);
#define ACCEL_SYM_PACKET_NONE (-1) // nothing submitted yet: never sent
#define ACCEL_SYM_PACKET_WHOLE 1
#define ACCEL_SYM_PACKET_PARTIAL 2
#define ACCEL_SYM_PACKET_LAST 3
#define ACCEL_SYM_CCM_NONCE_OFFSET 1
#define ACCEL_SYM_CCM_AAD_OFFSET 18

// Where the CRC-64 of a request's uncompressed data goes: compression reports its input in
// CompressedInput, decompression its output in DecompressedOutput; the rest is left alone.
typedef struct _ACCEL_CRC64_RESULTS {
    ULONG64 Reserved[2];
    ULONG64 CompressedInput;
    ULONG64 DecompressedOutput;
} ACCEL_CRC64_RESULTS, *PACCEL_CRC64_RESULTS;
static_assert(sizeof(ACCEL_CRC64_RESULTS) == 32 && offsetof(ACCEL_CRC64_RESULTS, CompressedInput) == 16 &&
              offsetof(ACCEL_CRC64_RESULTS, DecompressedOutput) == 24);

// Entries 59 and 61: what one request asks beside its data. Every request is a whole stream of
// its own: FlushFinal is 1 (and, for compression, InputFinal and NewStream). With Crc64Request
// and Crc64Uncompressed 1, the CRC-64 of the uncompressed data under the session's
// ACCEL_CRC64_CONTROL goes to Crc64.
typedef struct _ACCEL_COMPRESSION_OP_DATA {
    ULONG FlushFinal;
    ULONG InputFinal;
    ULONG NewStream;
    ULONG Crc64Request;
    ULONG Reserved0;
    ULONG Crc64Uncompressed;
    UCHAR Reserved1[32];
    PACCEL_CRC64_RESULTS Crc64;
} ACCEL_COMPRESSION_OP_DATA, *PACCEL_COMPRESSION_OP_DATA;
static_assert(sizeof(ACCEL_COMPRESSION_OP_DATA) == 64 && offsetof(ACCEL_COMPRESSION_OP_DATA, Crc64Request) == 12 &&
              offsetof(ACCEL_COMPRESSION_OP_DATA, Crc64Uncompressed) == 20 &&
              offsetof(ACCEL_COMPRESSION_OP_DATA, Crc64) == 56);

// Entries 59 and 61 fill it before the session's callback; entry 63 adds its trailer to
// Produced. Checksum is of the set-up's kind: CRC-32 or Adler-32 of the uncompressed data,
// xxHash32 (seed 0) of the LZ4 block data as stored, without its size field.
typedef struct _ACCEL_COMPRESSION_RESULTS {
    ACCEL_STATUS Status;
    ULONG Produced;
    ULONG Consumed;
    ULONG Checksum;
} ACCEL_COMPRESSION_RESULTS, *PACCEL_COMPRESSION_RESULTS;
static_assert(sizeof(ACCEL_COMPRESSION_RESULTS) == 16 && offsetof(ACCEL_COMPRESSION_RESULTS, Produced) == 4 &&
              offsetof(ACCEL_COMPRESSION_RESULTS, Consumed) == 8 && offsetof(ACCEL_COMPRESSION_RESULTS, Checksum) == 12);

// An LZ4 block's u32 size field has this bit set when the block is stored uncompressed.
#define ACCEL_LZ4_STORED_BLOCK 0x80000000U

// Entry 77: the flag byte that asks a mapping for the device.
#define ACCEL_MAP_FOR_DEVICE 1
// How entry 77 reports its mapping, in the caller's context: the filled list, the mapping
// handle it also stored, the status and the caller's context.
typedef void (*PACCEL_MAP_CALLBACK)(PVOID BufferList, PVOID MappingHandle, ACCEL_STATUS Status, PVOID Context);

// ---- Entry forms ----

// Slots whose arguments no caller relies on.
typedef ACCEL_STATUS (*PACCEL_UNUSED_ENTRY)(void);

typedef ACCEL_STATUS (*PACCEL_SYM_PERFORM_OP)(ACCEL_SERVICE_HANDLE Handle, PVOID Tag, PVOID OperationData,
    PVOID SourceList, PVOID DestinationList, PVOID Verify);
typedef ACCEL_STATUS (*PACCEL_SYM_INIT_SESSION)(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback,
    PVOID SetupData, PVOID SessionMemory);
typedef ACCEL_STATUS (*PACCEL_SYM_SESSION_SIZE)(ACCEL_SERVICE_HANDLE Handle, PVOID SetupData, PULONG Size);
typedef ACCEL_STATUS (*PACCEL_SYM_REMOVE_SESSION)(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory);
typedef ACCEL_STATUS (*PACCEL_GET_NUM_INSTANCES)(PUSHORT Count);
typedef ACCEL_STATUS (*PACCEL_GET_NUM_INSTANCES_OF_TYPE)(ACCEL_SERVICE_TYPE Type, PUSHORT Count);
typedef ACCEL_STATUS (*PACCEL_GET_INSTANCES)(ACCEL_SERVICE_TYPE Type, USHORT Count, PACCEL_SERVICE_HANDLE Handles);
typedef ACCEL_STATUS (*PACCEL_BUFFER_LIST_META_SIZE)(ACCEL_SERVICE_HANDLE Handle, ULONG NumberOfBuffers,
    PULONG Size);
// Operations with one output (RSA public and private, DH phases, modular arithmetic, prime test,
// TLS 1.0-1.1 PRF).
typedef ACCEL_STATUS (*PACCEL_CRYPTO_OP)(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Output);
typedef ACCEL_STATUS (*PACCEL_CRYPTO_OP2)(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Output1, PVOID Output2);
// Operations with a result flag and up to two further outputs (DSA P/G/Y, DSA sign, EC point
// multiplications, ECDSA sign).
typedef ACCEL_STATUS (*PACCEL_CRYPTO_FLAG_OP)(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID Output1, PVOID Output2);
typedef ACCEL_STATUS (*PACCEL_CRYPTO_FLAG1_OP)(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID Output);
typedef ACCEL_STATUS (*PACCEL_CRYPTO_VERIFY)(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Verified);
typedef ACCEL_STATUS (*PACCEL_TLS12_PRF)(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, ULONG HashId, PVOID Output);
typedef ACCEL_STATUS (*PACCEL_GET_INSTANCE_INFO)(ACCEL_SERVICE_HANDLE Handle, PACCEL_INSTANCE_INFO Info);
typedef ACCEL_STATUS (*PACCEL_GET_INSTANCE_DEVICE)(ACCEL_SERVICE_HANDLE Handle, PDEVICE_OBJECT* DeviceObject);
// Compression entries: the first argument is the compression handle unless named otherwise.
typedef ACCEL_STATUS (*PACCEL_COMP_CAPABILITIES)(ACCEL_SERVICE_HANDLE Handle, PVOID Capabilities);
typedef ACCEL_STATUS (*PACCEL_COMP_INIT_SESSION)(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory,
    PVOID Setup, PVOID CallbackContext, ACCEL_CALLBACK Callback);
typedef ACCEL_STATUS (*PACCEL_COMP_REMOVE_SESSION)(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory);
typedef ACCEL_STATUS (*PACCEL_COMP_RESET_SESSION)(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory,
    PVOID Crc64Control);
typedef ACCEL_STATUS (*PACCEL_COMP_SUBMIT)(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory, PVOID SourceList,
    PVOID DestinationList, PVOID OperationData, PVOID Results, PVOID Cookie);
typedef ACCEL_STATUS (*PACCEL_COMP_FRAME)(PVOID SessionMemory, PVOID FlatBuffer, PVOID Results);
typedef ACCEL_STATUS (*PACCEL_COMP_SESSION_SIZE)(ACCEL_SERVICE_HANDLE Handle, PVOID Setup, PULONG SessionSize,
    PULONG SecondSize);
typedef ACCEL_STATUS (*PACCEL_COMP_QUERY)(ACCEL_SERVICE_HANDLE Handle, ULONG Code, PULONG Answer);
typedef ACCEL_STATUS (*PACCEL_COMP_MAP)(ACCEL_SERVICE_HANDLE Handle, PMDL Mdl, ULONG64 Offset, ULONG Length,
    UCHAR Flag, PVOID BufferList, ACCEL_CALLBACK Callback, PVOID CallbackContext, PVOID* MappingHandle);
typedef ACCEL_STATUS (*PACCEL_COMP_RELEASE)(PVOID MappingHandle);

// The direct-call interface: the INTERFACE header, then entry n at byte 32 + 8n.
typedef struct _ACCEL_INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    void (*InterfaceReference)(PVOID Context);
    void (*InterfaceDereference)(PVOID Context);

    PACCEL_SYM_PERFORM_OP SymPerformOp;                     // 0
    PACCEL_SYM_INIT_SESSION SymInitSession;                 // 1
    PACCEL_SYM_SESSION_SIZE SymGetSessionSize;              // 2
    PACCEL_UNUSED_ENTRY Unused3[5];                         // 3-7
    PACCEL_GET_NUM_INSTANCES GetNumInstances;               // 8
    PACCEL_UNUSED_ENTRY Unused9;                            // 9
    PACCEL_GET_NUM_INSTANCES_OF_TYPE GetNumInstancesOfType; // 10
    PACCEL_GET_INSTANCES GetInstances;                      // 11
    PACCEL_SYM_REMOVE_SESSION SymRemoveSession;             // 12
    PACCEL_BUFFER_LIST_META_SIZE BufferListMetaSize;        // 13
    PACCEL_CRYPTO_OP2 RsaGenerateKey;                       // 14
    PACCEL_CRYPTO_OP RsaPublicOp;                           // 15
    PACCEL_CRYPTO_OP RsaPrivateOp;                          // 16
    PACCEL_UNUSED_ENTRY Unused17;                           // 17
    PACCEL_CRYPTO_OP DhPhase1;                              // 18
    PACCEL_CRYPTO_OP DhPhase2;                              // 19
    PACCEL_UNUSED_ENTRY Unused20;                           // 20
    PACCEL_CRYPTO_FLAG1_OP DsaGenerateP;                    // 21
    PACCEL_CRYPTO_FLAG1_OP DsaGenerateG;                    // 22
    PACCEL_CRYPTO_FLAG1_OP DsaGenerateY;                    // 23
    PACCEL_UNUSED_ENTRY Unused24[2];                        // 24-25
    PACCEL_CRYPTO_FLAG_OP DsaSign;                          // 26
    PACCEL_CRYPTO_VERIFY DsaVerify;                         // 27
    PACCEL_CRYPTO_FLAG_OP EcdsaPointMultiply;               // 28
    PACCEL_UNUSED_ENTRY Unused29[2];                        // 29-30
    PACCEL_CRYPTO_FLAG_OP EcPointMultiply;                  // 31
    PACCEL_UNUSED_ENTRY Unused32;                           // 32
    PACCEL_CRYPTO_FLAG_OP MontgomeryPointMultiply;          // 33 (no Y: the last output is none)
    PACCEL_UNUSED_ENTRY Unused34[2];                        // 34-35
    PACCEL_CRYPTO_FLAG_OP EcdsaSign;                        // 36
    PACCEL_CRYPTO_VERIFY EcdsaVerify;                       // 37
    PACCEL_UNUSED_ENTRY Unused38;                           // 38
    PACCEL_CRYPTO_OP ModExp;                                // 39
    PACCEL_CRYPTO_OP ModInverse;                            // 40
    PACCEL_CRYPTO_OP PrimeTest;                             // 41
    PACCEL_UNUSED_ENTRY Unused42[2];                        // 42-43
    PACCEL_CRYPTO_OP TlsPrf;                                // 44
    PACCEL_TLS12_PRF Tls12Prf;                              // 45
    PACCEL_GET_INSTANCE_INFO CryptoInstanceInfo;            // 46
    PACCEL_UNUSED_ENTRY Unused47[7];                        // 47-53
    PACCEL_COMP_CAPABILITIES CompressionCapabilities;       // 54
    PACCEL_COMP_INIT_SESSION CompressionInitSession;        // 55
    PACCEL_COMP_REMOVE_SESSION CompressionRemoveSession;    // 56
    PACCEL_COMP_RESET_SESSION CompressionResetSession;      // 57
    PACCEL_UNUSED_ENTRY Unused58;                           // 58
    PACCEL_COMP_SUBMIT CompressSubmit;                      // 59
    PACCEL_UNUSED_ENTRY Unused60;                           // 60
    PACCEL_COMP_SUBMIT DecompressSubmit;                    // 61
    PACCEL_COMP_FRAME GenerateHeader;                       // 62 (first argument: the session memory)
    PACCEL_COMP_FRAME GenerateFooter;                       // 63 (first argument: the session memory)
    PACCEL_UNUSED_ENTRY Unused64[6];                        // 64-69
    PACCEL_GET_INSTANCE_INFO CompressionInstanceInfo;       // 70
    PACCEL_UNUSED_ENTRY Unused71;                           // 71
    PACCEL_COMP_SESSION_SIZE CompressionSessionSize;        // 72
    PACCEL_COMP_QUERY CompressionQuery;                     // 73
    PACCEL_UNUSED_ENTRY Unused74[3];                        // 74-76
    PACCEL_COMP_MAP CompressionMapBuffer;                   // 77
    PACCEL_COMP_RELEASE CompressionReleaseMapping;          // 78 (argument: the mapping handle alone)
    PACCEL_GET_INSTANCE_DEVICE InstanceDeviceObject;        // 79
    PACCEL_UNUSED_ENTRY Unused80[4];                        // 80-83
} ACCEL_INTERFACE, *PACCEL_INTERFACE;

#define ACCEL_ENTRY_OFFSET(n) (32 + 8 * (n))
static_assert(sizeof(ACCEL_INTERFACE) == ACCEL_INTERFACE_SIZE);
static_assert(ACCEL_ENTRY_OFFSET(ACCEL_INTERFACE_ENTRIES) == ACCEL_INTERFACE_SIZE);
static_assert(offsetof(ACCEL_INTERFACE, Context) == 8 && offsetof(ACCEL_INTERFACE, InterfaceDereference) == 24);
static_assert(offsetof(ACCEL_INTERFACE, SymPerformOp) == ACCEL_ENTRY_OFFSET(0));
static_assert(offsetof(ACCEL_INTERFACE, SymInitSession) == ACCEL_ENTRY_OFFSET(1));
static_assert(offsetof(ACCEL_INTERFACE, SymGetSessionSize) == ACCEL_ENTRY_OFFSET(2));
static_assert(offsetof(ACCEL_INTERFACE, GetNumInstances) == ACCEL_ENTRY_OFFSET(8));
static_assert(offsetof(ACCEL_INTERFACE, GetNumInstancesOfType) == ACCEL_ENTRY_OFFSET(10));
static_assert(offsetof(ACCEL_INTERFACE, GetInstances) == ACCEL_ENTRY_OFFSET(11));
static_assert(offsetof(ACCEL_INTERFACE, SymRemoveSession) == ACCEL_ENTRY_OFFSET(12));
static_assert(offsetof(ACCEL_INTERFACE, BufferListMetaSize) == ACCEL_ENTRY_OFFSET(13));
static_assert(offsetof(ACCEL_INTERFACE, RsaGenerateKey) == ACCEL_ENTRY_OFFSET(14));
static_assert(offsetof(ACCEL_INTERFACE, RsaPublicOp) == ACCEL_ENTRY_OFFSET(15));
static_assert(offsetof(ACCEL_INTERFACE, RsaPrivateOp) == ACCEL_ENTRY_OFFSET(16));
static_assert(offsetof(ACCEL_INTERFACE, DhPhase1) == ACCEL_ENTRY_OFFSET(18));
static_assert(offsetof(ACCEL_INTERFACE, DhPhase2) == ACCEL_ENTRY_OFFSET(19));
static_assert(offsetof(ACCEL_INTERFACE, DsaGenerateP) == ACCEL_ENTRY_OFFSET(21));
static_assert(offsetof(ACCEL_INTERFACE, DsaGenerateG) == ACCEL_ENTRY_OFFSET(22));
static_assert(offsetof(ACCEL_INTERFACE, DsaGenerateY) == ACCEL_ENTRY_OFFSET(23));
static_assert(offsetof(ACCEL_INTERFACE, DsaSign) == ACCEL_ENTRY_OFFSET(26));
static_assert(offsetof(ACCEL_INTERFACE, DsaVerify) == ACCEL_ENTRY_OFFSET(27));
static_assert(offsetof(ACCEL_INTERFACE, EcdsaPointMultiply) == ACCEL_ENTRY_OFFSET(28));
static_assert(offsetof(ACCEL_INTERFACE, EcPointMultiply) == ACCEL_ENTRY_OFFSET(31));
static_assert(offsetof(ACCEL_INTERFACE, MontgomeryPointMultiply) == ACCEL_ENTRY_OFFSET(33));
static_assert(offsetof(ACCEL_INTERFACE, EcdsaSign) == ACCEL_ENTRY_OFFSET(36));
static_assert(offsetof(ACCEL_INTERFACE, EcdsaVerify) == ACCEL_ENTRY_OFFSET(37));
static_assert(offsetof(ACCEL_INTERFACE, ModExp) == ACCEL_ENTRY_OFFSET(39));
static_assert(offsetof(ACCEL_INTERFACE, ModInverse) == ACCEL_ENTRY_OFFSET(40));
static_assert(offsetof(ACCEL_INTERFACE, PrimeTest) == ACCEL_ENTRY_OFFSET(41));
static_assert(offsetof(ACCEL_INTERFACE, TlsPrf) == ACCEL_ENTRY_OFFSET(44));
static_assert(offsetof(ACCEL_INTERFACE, Tls12Prf) == ACCEL_ENTRY_OFFSET(45));
static_assert(offsetof(ACCEL_INTERFACE, CryptoInstanceInfo) == ACCEL_ENTRY_OFFSET(46));
static_assert(offsetof(ACCEL_INTERFACE, CompressionCapabilities) == ACCEL_ENTRY_OFFSET(54));
static_assert(offsetof(ACCEL_INTERFACE, CompressionInitSession) == ACCEL_ENTRY_OFFSET(55));
static_assert(offsetof(ACCEL_INTERFACE, CompressionRemoveSession) == ACCEL_ENTRY_OFFSET(56));
static_assert(offsetof(ACCEL_INTERFACE, CompressionResetSession) == ACCEL_ENTRY_OFFSET(57));
static_assert(offsetof(ACCEL_INTERFACE, CompressSubmit) == ACCEL_ENTRY_OFFSET(59));
static_assert(offsetof(ACCEL_INTERFACE, DecompressSubmit) == ACCEL_ENTRY_OFFSET(61));
static_assert(offsetof(ACCEL_INTERFACE, GenerateHeader) == ACCEL_ENTRY_OFFSET(62));
static_assert(offsetof(ACCEL_INTERFACE, GenerateFooter) == ACCEL_ENTRY_OFFSET(63));
static_assert(offsetof(ACCEL_INTERFACE, CompressionInstanceInfo) == ACCEL_ENTRY_OFFSET(70));
static_assert(offsetof(ACCEL_INTERFACE, CompressionSessionSize) == ACCEL_ENTRY_OFFSET(72));
static_assert(offsetof(ACCEL_INTERFACE, CompressionQuery) == ACCEL_ENTRY_OFFSET(73));
static_assert(offsetof(ACCEL_INTERFACE, CompressionMapBuffer) == ACCEL_ENTRY_OFFSET(77));
static_assert(offsetof(ACCEL_INTERFACE, CompressionReleaseMapping) == ACCEL_ENTRY_OFFSET(78));
static_assert(offsetof(ACCEL_INTERFACE, InstanceDeviceObject) == ACCEL_ENTRY_OFFSET(79));
static_assert(offsetof(ACCEL_INTERFACE, Unused80) == ACCEL_ENTRY_OFFSET(80));
