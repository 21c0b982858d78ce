// Request protocol of the PYMProv control device, shared by the driver and UPymProv.
// Every record is packed little-endian; the layouts below are the wire format.
#pragma once

#include <winnt.h>
#include <devioctl.h>

// Defines the requests that user mode and the driver exchange: the control codes, the opcode list,
// one packed record per opcode, and the size limits. A cryptographic request goes through the
// single code IOCTL_PYM_CNG_REQUEST, and the opcode in its first four bytes tells which record
// layout the rest follows. The self-test, benchmark and statistics codes are separate and need no
// opcode. Structures too variable for a fixed record, such as padding and derivation parameters,
// have flat layouts of their own. The assertions at the end pin sizes and offsets, so a change
// that moves a field stops the build instead of breaking the two sides' agreement.
#define PYM_DEVICE_TYPE 0x9C40U

// CTL_CODE packs device type << 16, access << 14, function << 2 and the transfer method in the low
// two bits. Here 0x903 << 2 is 0x240C, and with access and method both 0 the code is 0x9C40240C.
#define IOCTL_PYM_SELF_TEST_AES CTL_CODE(PYM_DEVICE_TYPE, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PYM_SELF_TEST_RSA_1 CTL_CODE(PYM_DEVICE_TYPE, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PYM_SELF_TEST_RSA_2 CTL_CODE(PYM_DEVICE_TYPE, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PYM_SELF_TEST_RSA_KEYGEN CTL_CODE(PYM_DEVICE_TYPE, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PYM_BENCHMARK_RSA CTL_CODE(PYM_DEVICE_TYPE, 0x907, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PYM_SELF_TEST_RSA_SIGN CTL_CODE(PYM_DEVICE_TYPE, 0x908, METHOD_BUFFERED, FILE_ANY_ACCESS)
// The one code here with METHOD_NEITHER: the I/O manager neither copies nor checks the buffers, so
// the driver receives the caller's raw addresses and must probe and capture them itself. The
// method's value 3 fills the low bits, giving 0x24A0 | 3 = 0x24A3.
#define IOCTL_PYM_CNG_REQUEST CTL_CODE(PYM_DEVICE_TYPE, 0x928, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_PYM_GET_STATISTICS CTL_CODE(PYM_DEVICE_TYPE, 0x932, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PYM_RESET_STATISTICS CTL_CODE(PYM_DEVICE_TYPE, 0x933, METHOD_BUFFERED, FILE_ANY_ACCESS)

// The literal values are the binary contract; these checks catch an edit to a function number,
// method or device type above.
static_assert(IOCTL_PYM_SELF_TEST_AES == 0x9C40240C);
static_assert(IOCTL_PYM_SELF_TEST_RSA_1 == 0x9C402410);
static_assert(IOCTL_PYM_SELF_TEST_RSA_2 == 0x9C402414);
static_assert(IOCTL_PYM_SELF_TEST_RSA_KEYGEN == 0x9C402418);
static_assert(IOCTL_PYM_BENCHMARK_RSA == 0x9C40241C);
static_assert(IOCTL_PYM_SELF_TEST_RSA_SIGN == 0x9C402420);
static_assert(IOCTL_PYM_CNG_REQUEST == 0x9C4024A3);
static_assert(IOCTL_PYM_GET_STATISTICS == 0x9C4024C8);
static_assert(IOCTL_PYM_RESET_STATISTICS == 0x9C4024CC);

// Name user mode opens the control device by.
#define PYM_USER_DEVICE_PATH u"\\\\.\\PYMPROVUSER"

// Handle of an algorithm, key or secret object in the requesting process's table.
typedef ULONG64 PYM_HANDLE;

// The values travel in the Opcode field, so an existing one cannot be renumbered without changing
// both sides. A new operation takes the next free number and moves PYM_OP_COUNT up.
typedef enum _PYM_OPCODE {
    PYM_OPCODE_OPEN_ALGORITHM_PROVIDER = 0,
    PYM_OPCODE_CLOSE_ALGORITHM_PROVIDER = 1,
    PYM_OPCODE_EXPORT_KEY = 2,
    PYM_OPCODE_DESTROY_KEY = 3,
    PYM_OPCODE_SIGN_HASH = 4,
    PYM_OPCODE_VERIFY_SIGNATURE = 5,
    PYM_OPCODE_GENERATE_KEY_PAIR = 6,
    PYM_OPCODE_FINALIZE_KEY_PAIR = 7,
    PYM_OPCODE_IMPORT_KEY_PAIR = 8,
    PYM_OPCODE_GET_PROPERTY = 9,
    PYM_OPCODE_SET_PROPERTY = 10,
    PYM_OPCODE_ENCRYPT = 11,
    PYM_OPCODE_DECRYPT = 12,
    PYM_OPCODE_SECRET_AGREEMENT = 13,
    PYM_OPCODE_DERIVE_KEY = 14,
    PYM_OPCODE_DESTROY_SECRET = 15,
    // One past the last opcode, not an operation; an opcode is in range when it is below this.
    PYM_OP_COUNT = 16,
} PYM_OPCODE;

// These three count WCHARs, not bytes: 64 characters take 128 bytes in a record and 256 take 512.
#define PYM_ALGORITHM_NAME_CHARS 64
#define PYM_BLOB_TYPE_CHARS 64
#define PYM_PROPERTY_NAME_CHARS 256

#pragma pack(push, 1)

// Packing puts the 8-byte Handle at offset 12, where natural alignment would move it to 16. The
// first three fields have the same offsets in the opcode 0 record too, so they can be read before
// the layout is known.
typedef struct _PYM_REQUEST_HEADER {
    ULONG Opcode;
    NTSTATUS Status;
    ULONG Size;
    PYM_HANDLE Handle;
} PYM_REQUEST_HEADER, *PPYM_REQUEST_HEADER;

// Opcode 0 carries no handle: the algorithm name begins where the handle would.
typedef struct _PYM_OP_OPEN_ALGORITHM_PROVIDER {
    ULONG Opcode;
    NTSTATUS Status;
    ULONG Size;
    // A fixed field of 128 bytes from offset 12, which puts Flags at 140 and makes the record 144
    // bytes.
    WCHAR AlgorithmName[PYM_ALGORITHM_NAME_CHARS];
    ULONG Flags;
} PYM_OP_OPEN_ALGORITHM_PROVIDER;

typedef struct _PYM_OP_CLOSE_ALGORITHM_PROVIDER {
    PYM_REQUEST_HEADER Header;
    ULONG Flags;
} PYM_OP_CLOSE_ALGORITHM_PROVIDER;

typedef struct _PYM_OP_EXPORT_KEY {
    PYM_REQUEST_HEADER Header;
    // A second handle beside the one in the header; it comes first after the header, so BlobType
    // starts at 28.
    PYM_HANDLE ExportKey;
    WCHAR BlobType[PYM_BLOB_TYPE_CHARS];
    ULONG Flags;
} PYM_OP_EXPORT_KEY;

typedef struct _PYM_OP_DESTROY_KEY {
    PYM_REQUEST_HEADER Header;
} PYM_OP_DESTROY_KEY;

// The variable records end one spare byte after their last field: Data is that byte
// when the variable fields are empty, so the record's size is the kernel's minimum.
typedef struct _PYM_OP_SIGN_HASH {
    PYM_REQUEST_HEADER Header;
    // An address carried as 64 bits whatever the caller's pointer size, so 32-bit and 64-bit
    // callers build the same layout. It refers to a PYM_PADDING_INFO_BLOB outside this record.
    ULONG64 PaddingInfo;
    ULONG cbPaddingInfo;
    ULONG cbHash;
    ULONG Flags;
    // Payload starts at offset 40, not at sizeof, which is 41. A 32-byte hash therefore ends at 40
    // + 32 = 72.
    UCHAR Data[1];
} PYM_OP_SIGN_HASH;

typedef struct _PYM_OP_VERIFY_SIGNATURE {
    PYM_REQUEST_HEADER Header;
    ULONG64 PaddingInfo;
    ULONG cbPaddingInfo;
    // The hash and signature lengths both describe bytes in the one Data area, so there is no
    // fixed offset for the second item.
    ULONG cbHash;
    ULONG cbSignature;
    ULONG Flags;
    UCHAR Data[1];
} PYM_OP_VERIFY_SIGNATURE;

typedef struct _PYM_OP_GENERATE_KEY_PAIR {
    PYM_REQUEST_HEADER Header;
    ULONG KeyLength;
    ULONG Flags;
} PYM_OP_GENERATE_KEY_PAIR;

typedef struct _PYM_OP_FINALIZE_KEY_PAIR {
    PYM_REQUEST_HEADER Header;
    ULONG Flags;
} PYM_OP_FINALIZE_KEY_PAIR;

typedef struct _PYM_OP_IMPORT_KEY_PAIR {
    PYM_REQUEST_HEADER Header;
    WCHAR BlobType[PYM_BLOB_TYPE_CHARS];
    // Counts the key blob's bytes in Data, which starts at 156, one less than the record's size of
    // 157.
    ULONG cbInput;
    ULONG Flags;
    UCHAR Data[1];
} PYM_OP_IMPORT_KEY_PAIR;

typedef struct _PYM_OP_GET_PROPERTY {
    PYM_REQUEST_HEADER Header;
    // The name takes its full 512 bytes even when short, which keeps Flags at 532.
    WCHAR Property[PYM_PROPERTY_NAME_CHARS];
    ULONG Flags;
} PYM_OP_GET_PROPERTY;

typedef struct _PYM_OP_SET_PROPERTY {
    PYM_REQUEST_HEADER Header;
    WCHAR Property[PYM_PROPERTY_NAME_CHARS];
    // Length of the value in Data; the fixed-size name before it is not counted.
    ULONG cbValue;
    ULONG Flags;
    UCHAR Data[1];
} PYM_OP_SET_PROPERTY;

// Encryption and decryption share one layout; the input and the IV follow it directly.
typedef struct _PYM_OP_CRYPT {
    // Unlike the other variable records this one has no Data byte, so sizeof, 44, is itself the
    // offset of the input. Adding a trailing byte here would shift every payload by one.
    PYM_REQUEST_HEADER Header;
    ULONG64 PaddingInfo;
    ULONG cbPaddingInfo;
    ULONG cbInput;
    ULONG cbIV;
    ULONG Flags;
} PYM_OP_ENCRYPT, PYM_OP_DECRYPT;

// Output of opcode 13; the raw secret follows it, Length bytes of room on entry.
typedef struct _PYM_AGREEMENT_REPLY {
    PYM_HANDLE Secret;
    ULONG Length;
    ULONG SoftwareOnly;
} PYM_AGREEMENT_REPLY, *PPYM_AGREEMENT_REPLY;

// In bytes, so a secret of up to 4096 bits fits.
#define PYM_AGREEMENT_SECRET_CAPACITY 512

typedef struct _PYM_OP_SECRET_AGREEMENT {
    PYM_REQUEST_HEADER Header;
    PYM_HANDLE PublicKey;
    ULONG Flags;
    // The reply head and the secret's room lie back to back inside the request, at 32 and 48,
    // forming one block of 16 + 512 = 528 bytes. A field put between them would break the rule
    // that the secret directly follows its head.
    PYM_AGREEMENT_REPLY Reply;
    UCHAR Secret[PYM_AGREEMENT_SECRET_CAPACITY];
    UCHAR Spare;
} PYM_OP_SECRET_AGREEMENT;

typedef struct _PYM_OP_DERIVE_KEY {
    PYM_REQUEST_HEADER Header;
    ULONG cbKdfName;
    ULONG cbParameters;
    // Eight bytes wide, unlike the other lengths in these records, so Flags falls at 36 and Data
    // at 40.
    ULONG64 cbDerivedKey;
    ULONG Flags;
    UCHAR Data[1];
} PYM_OP_DERIVE_KEY;

typedef struct _PYM_OP_DESTROY_SECRET {
    PYM_REQUEST_HEADER Header;
} PYM_OP_DESTROY_SECRET;

// Flat padding record that opcodes 4, 5, 11 and 12 point to; the name (UTF-16 with
// its NUL) and then the OAEP label follow the head.
#define PYM_PADDING_INFO_MAGIC 0x50414449

// Holds lengths instead of pointers, so the whole record can be copied as one block. With the name
// directly after the 20-byte head, the label starts at 20 + cbName.
typedef struct _PYM_PADDING_INFO_BLOB {
    ULONG Magic;
    ULONG TotalSize;
    ULONG cbName;
    ULONG cbLabel;
    ULONG cbSalt;
} PYM_PADDING_INFO_BLOB, *PPYM_PADDING_INFO_BLOB;

// Wire copies of the key-derivation parameter list of opcode 14.
typedef struct _PYM_BUFFER_DESC_WIRE {
    ULONG ulVersion;
    ULONG cBuffers;
    // Widened to 64 bits so that the layout equals that of a 64-bit BCryptBufferDesc for 32-bit
    // callers too.
    ULONG64 pBuffers;
} PYM_BUFFER_DESC_WIRE;

// One element of the array that pBuffers refers to. At 16 bytes each, element i lies at pBuffers +
// 16 * i.
typedef struct _PYM_BUFFER_WIRE {
    ULONG cbBuffer;
    ULONG BufferType;
    ULONG64 pvBuffer;
} PYM_BUFFER_WIRE;

// Output of the six self-test and benchmark codes; words a test does not set are 0.
typedef struct _PYM_SELF_TEST_RESULT {
    NTSTATUS Status;
    ULONG Encryptions;
    ULONG EncryptionSeconds;
    ULONG Decryptions;
    ULONG DecryptionSeconds;
} PYM_SELF_TEST_RESULT, *PPYM_SELF_TEST_RESULT;

#pragma pack(pop)

// Limits of what the user-mode provider sends and the kernel accepts.
#define PYM_MAX_REQUEST_BYTES 65536
// The largest reply an operation writes; an output buffer is never used past it.
#define PYM_MAX_REPLY_BYTES 65536
// Raising this also raises PYM_MAX_PADDING_INFO_BYTES, which is now 20 + 128 + 8192 = 8340.
#define PYM_MAX_DATA_BYTES 8192
// Counted in bytes, so room for 40 WCHARs.
#define PYM_MAX_KDF_NAME_BYTES 80
#define PYM_MAX_KDF_PARAMETER_BYTES 4096
// Largest padding record: an OAEP label of the largest size with a name of the
// algorithm-name field's size.
#define PYM_MAX_PADDING_INFO_BYTES \
    (sizeof(PYM_PADDING_INFO_BLOB) + PYM_ALGORITHM_NAME_CHARS * sizeof(WCHAR) + PYM_MAX_DATA_BYTES)

// Size alone would not notice two fields of equal width being swapped, so the offsets are asserted
// as well.
static_assert(sizeof(PYM_REQUEST_HEADER) == 20);
static_assert(offsetof(PYM_REQUEST_HEADER, Opcode) == 0);
static_assert(offsetof(PYM_REQUEST_HEADER, Status) == 4);
static_assert(offsetof(PYM_REQUEST_HEADER, Size) == 8);
static_assert(offsetof(PYM_REQUEST_HEADER, Handle) == 12);

static_assert(sizeof(PYM_OP_OPEN_ALGORITHM_PROVIDER) == 144);
static_assert(offsetof(PYM_OP_OPEN_ALGORITHM_PROVIDER, Size) == 8);
static_assert(offsetof(PYM_OP_OPEN_ALGORITHM_PROVIDER, AlgorithmName) == 12);
static_assert(offsetof(PYM_OP_OPEN_ALGORITHM_PROVIDER, Flags) == 140);

static_assert(sizeof(PYM_OP_CLOSE_ALGORITHM_PROVIDER) == 24);
static_assert(offsetof(PYM_OP_CLOSE_ALGORITHM_PROVIDER, Flags) == 20);

static_assert(sizeof(PYM_OP_EXPORT_KEY) == 160);
static_assert(offsetof(PYM_OP_EXPORT_KEY, ExportKey) == 20);
static_assert(offsetof(PYM_OP_EXPORT_KEY, BlobType) == 28);
static_assert(offsetof(PYM_OP_EXPORT_KEY, Flags) == 156);

static_assert(sizeof(PYM_OP_DESTROY_KEY) == 20);

static_assert(sizeof(PYM_OP_SIGN_HASH) == 41);
static_assert(offsetof(PYM_OP_SIGN_HASH, PaddingInfo) == 20);
static_assert(offsetof(PYM_OP_SIGN_HASH, cbPaddingInfo) == 28);
static_assert(offsetof(PYM_OP_SIGN_HASH, cbHash) == 32);
static_assert(offsetof(PYM_OP_SIGN_HASH, Flags) == 36);
static_assert(offsetof(PYM_OP_SIGN_HASH, Data) == 40);

static_assert(sizeof(PYM_OP_VERIFY_SIGNATURE) == 45);
static_assert(offsetof(PYM_OP_VERIFY_SIGNATURE, PaddingInfo) == 20);
static_assert(offsetof(PYM_OP_VERIFY_SIGNATURE, cbPaddingInfo) == 28);
static_assert(offsetof(PYM_OP_VERIFY_SIGNATURE, cbHash) == 32);
static_assert(offsetof(PYM_OP_VERIFY_SIGNATURE, cbSignature) == 36);
static_assert(offsetof(PYM_OP_VERIFY_SIGNATURE, Flags) == 40);
static_assert(offsetof(PYM_OP_VERIFY_SIGNATURE, Data) == 44);

static_assert(sizeof(PYM_OP_GENERATE_KEY_PAIR) == 28);
static_assert(offsetof(PYM_OP_GENERATE_KEY_PAIR, KeyLength) == 20);
static_assert(offsetof(PYM_OP_GENERATE_KEY_PAIR, Flags) == 24);

static_assert(sizeof(PYM_OP_FINALIZE_KEY_PAIR) == 24);
static_assert(offsetof(PYM_OP_FINALIZE_KEY_PAIR, Flags) == 20);

static_assert(sizeof(PYM_OP_IMPORT_KEY_PAIR) == 157);
static_assert(offsetof(PYM_OP_IMPORT_KEY_PAIR, BlobType) == 20);
static_assert(offsetof(PYM_OP_IMPORT_KEY_PAIR, cbInput) == 148);
static_assert(offsetof(PYM_OP_IMPORT_KEY_PAIR, Flags) == 152);
static_assert(offsetof(PYM_OP_IMPORT_KEY_PAIR, Data) == 156);

static_assert(sizeof(PYM_OP_GET_PROPERTY) == 536);
static_assert(offsetof(PYM_OP_GET_PROPERTY, Property) == 20);
static_assert(offsetof(PYM_OP_GET_PROPERTY, Flags) == 532);

static_assert(sizeof(PYM_OP_SET_PROPERTY) == 541);
static_assert(offsetof(PYM_OP_SET_PROPERTY, Property) == 20);
static_assert(offsetof(PYM_OP_SET_PROPERTY, cbValue) == 532);
static_assert(offsetof(PYM_OP_SET_PROPERTY, Flags) == 536);
static_assert(offsetof(PYM_OP_SET_PROPERTY, Data) == 540);

// PYM_OP_DECRYPT is another name for the same type, so these checks cover both.
static_assert(sizeof(PYM_OP_ENCRYPT) == 44);
static_assert(offsetof(PYM_OP_ENCRYPT, PaddingInfo) == 20);
static_assert(offsetof(PYM_OP_ENCRYPT, cbPaddingInfo) == 28);
static_assert(offsetof(PYM_OP_ENCRYPT, cbInput) == 32);
static_assert(offsetof(PYM_OP_ENCRYPT, cbIV) == 36);
static_assert(offsetof(PYM_OP_ENCRYPT, Flags) == 40);

static_assert(sizeof(PYM_AGREEMENT_REPLY) == 16);
static_assert(offsetof(PYM_AGREEMENT_REPLY, Secret) == 0);
static_assert(offsetof(PYM_AGREEMENT_REPLY, Length) == 8);
static_assert(offsetof(PYM_AGREEMENT_REPLY, SoftwareOnly) == 12);

// 20 header + 8 key + 4 flags + 16 reply + 512 secret + 1 spare.
static_assert(sizeof(PYM_OP_SECRET_AGREEMENT) == 561);
static_assert(offsetof(PYM_OP_SECRET_AGREEMENT, PublicKey) == 20);
static_assert(offsetof(PYM_OP_SECRET_AGREEMENT, Flags) == 28);
static_assert(offsetof(PYM_OP_SECRET_AGREEMENT, Reply) == 32);
static_assert(offsetof(PYM_OP_SECRET_AGREEMENT, Secret) == 48);

static_assert(sizeof(PYM_OP_DERIVE_KEY) == 41);
static_assert(offsetof(PYM_OP_DERIVE_KEY, cbKdfName) == 20);
static_assert(offsetof(PYM_OP_DERIVE_KEY, cbParameters) == 24);
static_assert(offsetof(PYM_OP_DERIVE_KEY, cbDerivedKey) == 28);
static_assert(offsetof(PYM_OP_DERIVE_KEY, Flags) == 36);
static_assert(offsetof(PYM_OP_DERIVE_KEY, Data) == 40);

static_assert(sizeof(PYM_OP_DESTROY_SECRET) == 20);

static_assert(sizeof(PYM_PADDING_INFO_BLOB) == 20);
static_assert(offsetof(PYM_PADDING_INFO_BLOB, TotalSize) == 4);
static_assert(offsetof(PYM_PADDING_INFO_BLOB, cbName) == 8);
static_assert(offsetof(PYM_PADDING_INFO_BLOB, cbLabel) == 12);
static_assert(offsetof(PYM_PADDING_INFO_BLOB, cbSalt) == 16);

static_assert(sizeof(PYM_SELF_TEST_RESULT) == 20);
static_assert(offsetof(PYM_SELF_TEST_RESULT, Encryptions) == 4);
static_assert(offsetof(PYM_SELF_TEST_RESULT, DecryptionSeconds) == 16);

static_assert(sizeof(PYM_BUFFER_DESC_WIRE) == 16);
static_assert(offsetof(PYM_BUFFER_DESC_WIRE, cBuffers) == 4);
static_assert(offsetof(PYM_BUFFER_DESC_WIRE, pBuffers) == 8);
static_assert(sizeof(PYM_BUFFER_WIRE) == 16);
static_assert(offsetof(PYM_BUFFER_WIRE, BufferType) == 4);
static_assert(offsetof(PYM_BUFFER_WIRE, pvBuffer) == 8);
