// Windows Installer databases over libmsi: read-only packages, views, records and their streams,
// each behind a handle of the installer's own table.
#include <msiquery.h>

#include <hyl/unicode.h>
#include <hyl/windows_path.h>

#include <libmsi.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// A GObject reference that lets go when the holder does.
template <typename Object>
struct GReference {
    Object* Value = nullptr;
    GReference() = default;
    // Takes over the caller's reference without adding one, so the caller must not unref it as
    // well. The open, query and fetch calls assign Value directly instead; that is sound only
    // while Value is still null, since assignment releases nothing.
    explicit GReference(Object* Taken) : Value(Taken) {}
    // A copy would unref the same object a second time.
    GReference(const GReference&) = delete;
    GReference& operator=(const GReference&) = delete;
    ~GReference()
    {
        if (Value != nullptr) {
            g_object_unref(Value);
        }
    }
};

// HandleObject compares this with what the call expects, so a view's handle given where a record
// is wanted counts as an invalid handle.
enum class Kind { Database, View, Record };

// One field's stream, read whole at its first read; Position is where the next read starts.
struct FieldStream {
    std::vector<char> Data;
    // Never passes Data.size(), because a read advances it by no more than what is left; the
    // unsigned subtraction in MsiRecordReadStream relies on that.
    size_t Position = 0;
};

// One struct serves all three kinds and fills only what its kind needs: Db for a database, Query
// and Executed for a view, Record and Streams for a record. Views and records both carry Database
// and ColumnTypes.
struct MsiObject {
    Kind Type;
    // Calls on a view or record take the database's lock together with this one through a single
    // scoped_lock, which acquires the pair without deadlock. Work on one database is thus
    // serialized across its views and records.
    std::mutex Lock; // one caller at a time on an object
    // Records hold it too. It is declared ahead of Query and Record because members are destroyed
    // in reverse order: the query or record is let go first and the database after it.
    std::shared_ptr<MsiObject> Database; // a view's database, kept while the view lives
    GReference<LibmsiDatabase> Db;
    GReference<LibmsiQuery> Query;
    GReference<LibmsiRecord> Record;
    std::string ColumnTypes; // of a view's rows: one type letter a column ('v' a stream)
    bool Executed = false;
    // Keyed by the field number, counted from 1. An entry is added only after its stream was
    // loaded in full.
    std::map<UINT, FieldStream> Streams;

    explicit MsiObject(Kind Type) : Type(Type) {}
};

// Handle values step by 4 from 4 and are never reused, so a stale handle names nothing.
struct MsiHandleTable {
    // Guards Objects and Next. It is held for the lookup or change alone, not while a call waits
    // for an object's lock.
    std::mutex Lock;
    std::unordered_map<MSIHANDLE, std::shared_ptr<MsiObject>> Objects;
    MSIHANDLE Next = 4;
};

MsiHandleTable& Table()
{
    // Allocated once and not deleted, so the table is still there for calls made while static
    // objects are destroyed at exit.
    static auto* table = new MsiHandleTable;
    return *table;
}

#define LAST_MSI_HANDLE 0xFFFFFFFC

MSIHANDLE HandleCreate(std::shared_ptr<MsiObject> Object)
{
    MsiHandleTable& table = Table();
    std::lock_guard lock(table.Lock);
    if (table.Next > LAST_MSI_HANDLE) {
        return 0;
    }
    MSIHANDLE handle = table.Next;
    table.Next += 4;
    table.Objects.emplace(handle, std::move(Object));
    return handle;
}

// The object behind a handle when it is of the kind the call expects.
std::shared_ptr<MsiObject> HandleObject(MSIHANDLE Handle, Kind Type)
{
    MsiHandleTable& table = Table();
    std::lock_guard lock(table.Lock);
    auto found = table.Objects.find(Handle);
    if (found == table.Objects.end() || found->second->Type != Type) {
        return nullptr;
    }
    // The caller's shared_ptr keeps the object alive to the end of its call, even if another
    // thread closes the handle meanwhile.
    return found->second;
}

// Hands out a new object's handle; ERROR_OUTOFMEMORY when the table is full.
UINT Publish(std::shared_ptr<MsiObject> Object, MSIHANDLE* Handle)
{
    MSIHANDLE handle = HandleCreate(std::move(Object));
    if (handle == 0) {
        return ERROR_OUTOFMEMORY;
    }
    *Handle = handle;
    return ERROR_SUCCESS;
}

// The first letter of each column's type ("s72", "i2", "v0" ...), lower-cased.
std::string ColumnTypesOf(LibmsiQuery* Query)
{
    GError* error = nullptr;
    GReference<LibmsiRecord> types(libmsi_query_get_column_info(Query, LIBMSI_COL_INFO_TYPES, &error));
    // The error's details are dropped; the null record alone tells of failure. The letters then
    // stay empty, and MsiRecordReadStream refuses the fields as holding no stream.
    g_clear_error(&error);
    std::string letters;
    if (types.Value == nullptr) {
        return letters;
    }
    guint count = libmsi_record_get_field_count(types.Value);
    // Record fields count from 1 and string positions from 0, so field 1 lands in letters[0]. A
    // missing type still adds '?', which keeps the later letters in place. Columns typed "s72" and
    // "v0" give "sv".
    for (guint field = 1; field <= count; ++field) {
        gchar* type = libmsi_record_get_string(types.Value, field);
        letters += type != nullptr && type[0] != '\0' ? (char)g_ascii_tolower(type[0]) : '?';
        g_free(type);
    }
    return letters;
}

// Reads a field's whole stream; false when the stream cannot be read to its end.
bool LoadStream(LibmsiRecord* Record, UINT Field, FieldStream* Stream)
{
    GInputStream* input = libmsi_record_get_stream(Record, Field);
    if (input == nullptr) {
        return true; // a stream column left empty
    }
    bool complete = true;
    char block[65536];
    for (;;) {
        GError* error = nullptr;
        // A read may return fewer bytes than the block holds, so only a length of 0 means the end.
        gssize length = g_input_stream_read(input, block, sizeof(block), nullptr, &error);
        if (length < 0) {
            g_clear_error(&error);
            complete = false;
            break;
        }
        if (length == 0) {
            break;
        }
        Stream->Data.insert(Stream->Data.end(), block, block + length);
    }
    g_object_unref(input);
    return complete;
}

} // namespace

HYL_PLATFORM_API UINT MsiCloseHandle(MSIHANDLE hAny)
{
    if (hAny == 0) {
        return ERROR_SUCCESS;
    }
    // Declared ahead of the lock, so it is destroyed after the lock is let go. Calls that already
    // hold the object finish with it; the last holder frees it.
    std::shared_ptr<MsiObject> object;
    MsiHandleTable& table = Table();
    std::lock_guard lock(table.Lock);
    auto found = table.Objects.find(hAny);
    if (found == table.Objects.end()) {
        return ERROR_INVALID_HANDLE;
    }
    object = std::move(found->second); // released after the table's lock
    table.Objects.erase(found);
    return ERROR_SUCCESS;
}

HYL_PLATFORM_API UINT MsiOpenDatabaseW(LPCWSTR szDatabasePath, LPCWSTR szPersist, MSIHANDLE* phDatabase)
{
    if (szDatabasePath == nullptr || phDatabase == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The persistence mode is compared as a pointer value, not as text.
    if (szPersist != MSIDBOPEN_READONLY) {
        std::fprintf(stderr, "hyl: MsiOpenDatabaseW: a persistence mode other than MSIDBOPEN_READONLY is not supported\n");
        return ERROR_INVALID_PARAMETER;
    }
    std::string path;
    if (hyl::LinuxPathOf(szDatabasePath, &path) != ERROR_SUCCESS) {
        return ERROR_OPEN_FAILED;
    }
    GError* error = nullptr;
    auto object = std::make_shared<MsiObject>(Kind::Database);
    object->Db.Value = libmsi_database_new(path.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &error);
    g_clear_error(&error);
    if (object->Db.Value == nullptr) {
        return ERROR_OPEN_FAILED;
    }
    return Publish(std::move(object), phDatabase);
}

HYL_PLATFORM_API UINT MsiDatabaseOpenViewW(MSIHANDLE hDatabase, LPCWSTR szQuery, MSIHANDLE* phView)
{
    if (szQuery == nullptr || phView == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<MsiObject> database = HandleObject(hDatabase, Kind::Database);
    if (database == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    auto view = std::make_shared<MsiObject>(Kind::View);
    {
        // Only the database is locked: the view has no handle yet, so no other thread can reach
        // it.
        std::lock_guard lock(database->Lock);
        GError* error = nullptr;
        view->Query.Value = libmsi_query_new(database->Db.Value, hyl::Utf16ToUtf8(szQuery).c_str(), &error);
        g_clear_error(&error);
    }
    if (view->Query.Value == nullptr) {
        return ERROR_BAD_QUERY_SYNTAX;
    }
    // Must be set before Publish, because executing and fetching lock through view->Database as
    // soon as the handle can be used.
    view->Database = std::move(database);
    return Publish(std::move(view), phView);
}

HYL_PLATFORM_API UINT MsiViewExecute(MSIHANDLE hView, MSIHANDLE hRecord)
{
    std::shared_ptr<MsiObject> view = HandleObject(hView, Kind::View);
    if (view == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (hRecord != 0) {
        std::fprintf(stderr, "hyl: MsiViewExecute: a parameter record is not supported\n");
        return ERROR_INVALID_PARAMETER;
    }
    std::scoped_lock lock(view->Database->Lock, view->Lock);
    GError* error = nullptr;
    bool executed = libmsi_query_execute(view->Query.Value, nullptr, &error);
    g_clear_error(&error);
    if (!executed) {
        return ERROR_FUNCTION_FAILED;
    }
    view->Executed = true;
    // Taken once per execution; each fetched record gets a copy, so it can tell its stream fields
    // without the view.
    view->ColumnTypes = ColumnTypesOf(view->Query.Value);
    return ERROR_SUCCESS;
}

HYL_PLATFORM_API UINT MsiViewFetch(MSIHANDLE hView, MSIHANDLE* phRecord)
{
    if (phRecord == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<MsiObject> view = HandleObject(hView, Kind::View);
    if (view == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    auto record = std::make_shared<MsiObject>(Kind::Record);
    {
        std::scoped_lock lock(view->Database->Lock, view->Lock);
        if (!view->Executed) {
            return ERROR_FUNCTION_FAILED;
        }
        GError* error = nullptr;
        record->Record.Value = libmsi_query_fetch(view->Query.Value, &error);
        // Must be noted before g_clear_error resets the pointer: a null record with an error is a
        // failure, one without is the end of the rows.
        bool failed = error != nullptr;
        g_clear_error(&error);
        if (record->Record.Value == nullptr) {
            return failed ? ERROR_FUNCTION_FAILED : ERROR_NO_MORE_ITEMS;
        }
        record->ColumnTypes = view->ColumnTypes;
        // Lets the record be read after both the view's and the database's handles are closed.
        record->Database = view->Database;
    }
    return Publish(std::move(record), phRecord);
}

HYL_PLATFORM_API UINT MsiRecordReadStream(MSIHANDLE hRecord, UINT iField, char* szDataBuf, DWORD* pcbDataBuf)
{
    if (pcbDataBuf == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<MsiObject> record = HandleObject(hRecord, Kind::Record);
    if (record == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    std::scoped_lock lock(record->Database->Lock, record->Lock);
    if (iField == 0 || iField > libmsi_record_get_field_count(record->Record.Value)) {
        return ERROR_INVALID_PARAMETER;
    }
    // ColumnTypes may be shorter than the record when the column types could not be read, so its
    // size is checked before indexing.
    if (iField > record->ColumnTypes.size() || record->ColumnTypes[iField - 1] != 'v') {
        return ERROR_INVALID_DATATYPE;
    }
    auto found = record->Streams.find(iField);
    if (found == record->Streams.end()) {
        FieldStream stream;
        // On failure the partial stream is dropped and nothing is stored, so a later call tries
        // the load again instead of serving cut data.
        if (!LoadStream(record->Record.Value, iField, &stream)) {
            return ERROR_FUNCTION_FAILED;
        }
        found = record->Streams.emplace(iField, std::move(stream)).first;
    }
    FieldStream& stream = found->second;
    size_t left = stream.Data.size() - stream.Position;
    // A size query reports what is left, not the full length, and leaves Position alone. Sizes too
    // large for a DWORD are reported as 0xFFFFFFFF.
    if (szDataBuf == nullptr) {
        *pcbDataBuf = left > 0xFFFFFFFF ? 0xFFFFFFFF : (DWORD)left;
        return ERROR_SUCCESS;
    }
    // With 200000 bytes and a 7777-byte buffer, 25 reads give 7777 each, the next gives 5575, and
    // further ones give 0 with ERROR_SUCCESS. That zero count is how a caller sees the end.
    size_t count = std::min<size_t>(left, *pcbDataBuf);
    if (count > 0) { // an empty stream has no data to point at
        std::memcpy(szDataBuf, stream.Data.data() + stream.Position, count);
    }
    stream.Position += count;
    *pcbDataBuf = (DWORD)count;
    return ERROR_SUCCESS;
}
