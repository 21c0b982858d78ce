// The machine hive over SQLite: WAL journal so readers never wait for writers, a busy time-out
// so writers of several processes queue for each other, and full sync so a write that returned
// survives a crash. The schema is made once, by the first process to open a new hive; a process
// that may not write the file (a standard user on a root machine) opens it read-only, and its
// writes are refused with STATUS_ACCESS_DENIED.
#include "hive.h"

#include <ntrtl.h>

#include <hyl/machine.h>
#include <hyl/registry.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace hyl::hive {
namespace {

// How long SQLite keeps retrying a locked database before a statement fails; Transact then returns
// STATUS_REGISTRY_IO_FAILED. 60000 gives a waiting writer one minute.
constexpr int BusyTimeoutMs = 60000;

// The UNIQUE pairs make names that differ only in case collide, and their indexes serve the
// lookups by fold. AUTOINCREMENT does not reuse the id of a deleted row, so a KEYID held after its
// key was deleted finds no row instead of some newer key.
const char* const Schema = R"(
CREATE TABLE IF NOT EXISTS keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER NOT NULL,
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS vals(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key INTEGER NOT NULL,
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    UNIQUE(key, fold));
)";

struct FIXED_KEY {
    KEYID Id;
    KEYID Parent;
    const char16_t* Name;
};
// The ids are written out so that the rows match the constants in the header. Keys made later get
// ids above 4, which the test at the top of DeleteKey depends on.
const FIXED_KEY FixedKeys[] = {{Registry, Top, u"REGISTRY"}, {Machine, Registry, u"MACHINE"},
    {Users, Registry, u"USER"}, {CurrentUser, Users, u"CurrentUser"}};

// Carries a database fault up to Transact, which traces it and turns it into a status.
struct HIVE_ERROR {
    std::string What;
};

// Path and Pid record what Db was opened for; Connect compares them before it uses Db again.
struct CONNECTION {
    sqlite3* Db = nullptr;
    std::string Path;
    pid_t Pid = 0;
};

// Held by the thread of an open transaction, whose calls in it nest as savepoints.
std::recursive_mutex Lock;
CONNECTION Current;
// How many Transact bodies are running, guarded by Lock. Above 0, a further Transact nests and
// Connect keeps the connection it has.
int Depth;

// The message belongs to the latest SQLite call on Db, so call this before making another one.
[[noreturn]] void Fail(sqlite3* Db, const char* What)
{
    throw HIVE_ERROR{std::string(What) + ": " + (Db ? sqlite3_errmsg(Db) : "out of memory")};
}

// Runs the statements in Sql in turn until one fails, so it also takes Schema and the two-part
// rollback text.
void Exec(sqlite3* Db, const char* Sql)
{
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(Db, Sql);
    }
}

// Owns one prepared statement. The binders return the object, so a temporary can prepare, bind and
// step in one expression and is finalized at its end. Parameters count from 1, columns from 0.
struct STATEMENT {
    sqlite3* Db;
    sqlite3_stmt* Stmt = nullptr;

    STATEMENT(sqlite3* db, const char* Sql) : Db(db)
    {
        // A failed prepare leaves Stmt null, so nothing is left to finalize when the throw skips
        // the destructor.
        if (sqlite3_prepare_v2(Db, Sql, -1, &Stmt, nullptr) != SQLITE_OK) {
            Fail(Db, Sql);
        }
    }
    ~STATEMENT() { sqlite3_finalize(Stmt); }
    STATEMENT(const STATEMENT&) = delete;
    STATEMENT& operator=(const STATEMENT&) = delete;

    STATEMENT& Int(int Index, LONGLONG Value)
    {
        Check(sqlite3_bind_int64(Stmt, Index, Value));
        return *this;
    }
    // Binds bytes; an empty run is an empty blob, never NULL.
    STATEMENT& Bytes(int Index, const void* Data, size_t Size)
    {
        // A null pointer given to sqlite3_bind_blob binds NULL, which the NOT NULL columns refuse,
        // and an empty name or value may come with a null pointer. SQLITE_TRANSIENT copies the
        // bytes, so the statement may outlive a temporary such as the result of Fold.
        Check(Size == 0 ? sqlite3_bind_zeroblob(Stmt, Index, 0)
                        : sqlite3_bind_blob(Stmt, Index, Data, (int)Size, SQLITE_TRANSIENT));
        return *this;
    }
    STATEMENT& Text(int Index, std::u16string_view Value) { return Bytes(Index, Value.data(), Value.size() * 2); }
    STATEMENT& Text(int Index, const std::string& Value) { return Bytes(Index, Value.data(), Value.size()); }

    // True for a row, false when done.
    bool Row()
    {
        // An INSERT or DELETE does its work in this step and yields no row, so the writers call
        // Row and ignore its false.
        int rc = sqlite3_step(Stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            Fail(Db, sqlite3_sql(Stmt));
        }
        return false;
    }
    LONGLONG ColumnInt(int Column) { return sqlite3_column_int64(Stmt, Column); }
    std::vector<BYTE> ColumnBytes(int Column)
    {
        // The pointer holds only until the statement steps again, hence the copy. An empty blob
        // gives null and a length of 0, which makes an empty vector.
        const BYTE* data = (const BYTE*)sqlite3_column_blob(Stmt, Column);
        return std::vector<BYTE>(data, data + sqlite3_column_bytes(Stmt, Column));
    }
    std::u16string ColumnText(int Column)
    {
        return Utf16Of(ColumnBytes(Column));
    }
    void Check(int rc)
    {
        if (rc != SQLITE_OK) {
            Fail(Db, "bind");
        }
    }
};

// Declared ahead because CreateSchema folds the fixed names.
std::string Fold(std::u16string_view Name);

// Only reads, so a process that may not write the hive gets through OpenDatabase once the tables
// exist.
bool HasSchema(sqlite3* Db)
{
    STATEMENT query(Db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals')");
    return query.Row() && query.ColumnInt(0) == 2;
}

void CreateSchema(sqlite3* Db)
{
    // Takes the write lock first. If two processes both find no schema, the second waits here, and
    // IF NOT EXISTS and OR IGNORE then turn its statements into no-ops. The single transaction
    // also keeps others from seeing the tables without the fixed keys.
    Exec(Db, "BEGIN IMMEDIATE");
    Exec(Db, Schema);
    for (const FIXED_KEY& key : FixedKeys) {
        STATEMENT(Db, "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(?1, ?2, ?3, ?4)")
            .Int(1, key.Id)
            .Int(2, key.Parent)
            .Text(3, std::u16string_view(key.Name))
            .Text(4, Fold(key.Name))
            .Row();
    }
    Exec(Db, "COMMIT");
}

// The caller owns the returned handle; on a fault it is closed before the exception leaves.
// SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so use the handle only
// while holding Lock.
sqlite3* OpenDatabase(const std::string& Path)
{
    sqlite3* db = nullptr;
    // Read-write where the file allows it, read-only otherwise.
    if (sqlite3_open_v2(Path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
            nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even for a failed open. The message is copied from it
        // before the close frees it.
        std::string what = "open " + Path;
        HIVE_ERROR error{what + ": " + (db ? sqlite3_errmsg(db) : "out of memory")};
        sqlite3_close(db);
        throw error;
    }
    try {
        sqlite3_busy_timeout(db, BusyTimeoutMs);
        if (sqlite3_db_readonly(db, "main") == 0) {
            // The journal files stay when the last writer closes, so read-only openers, which
            // cannot make them, still read the hive.
            int persist = 1;
            sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
            Exec(db, "PRAGMA journal_mode = WAL");
        }
        Exec(db, "PRAGMA synchronous = FULL");
        if (!HasSchema(db)) {
            CreateSchema(db);
        }
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    return db;
}

// The connection of this process to the hive of the current machine folder.
sqlite3* Connect()
{
    std::string path = MachinePath("registry.db");
    // Within a transaction the path is not compared: a switch to another database would cut a
    // nested call off from the transaction it belongs to.
    if (Current.Db != nullptr && Current.Pid == getpid() && (Current.Path == path || Depth > 0)) {
        return Current.Db;
    }
    // A connection inherited across fork belongs to the parent and is left alone.
    if (Current.Db != nullptr && Current.Pid == getpid()) {
        sqlite3_close(Current.Db);
    }
    // Path is stored before the open, so the trace in Transact names the right file if
    // OpenDatabase throws. Db is then still null, and the next call tries again.
    Current = CONNECTION{nullptr, path, getpid()};
    Current.Db = OpenDatabase(path);
    return Current.Db;
}

// Runs Body in one transaction, or in a savepoint of the transaction the thread has open; a
// failed status rolls back, a database fault is traced.
template <class BODY>
NTSTATUS Transact(bool Write, BODY Body)
{
    // Held until the call ends, so transactions of different threads run one after another. The
    // lock is recursive so that Body may call Transact again on its own thread.
    std::lock_guard<std::recursive_mutex> guard(Lock);
    bool const nested = Depth > 0;
    // ROLLBACK TO undoes the work but leaves the savepoint in place; RELEASE then removes it, and
    // the outer transaction stays open.
    const char* const rollback = nested ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK";
    sqlite3* db = nullptr;
    bool open = false;
    try {
        db = Connect();
        // Refused before a transaction begins, so Body does not run.
        if (Write && sqlite3_db_readonly(db, "main") != 0) {
            return STATUS_ACCESS_DENIED;
        }
        // A top-level write takes the write lock at once. With a plain BEGIN, a body that reads
        // and then writes could fail because another process wrote in between, and waiting would
        // not help it.
        Exec(db, nested ? "SAVEPOINT nested" : Write ? "BEGIN IMMEDIATE" : "BEGIN");
        open = true;
        NTSTATUS status;
        {
            // Lowers Depth on a throw as well, so the count is right again before the transaction
            // ends or a catch block runs.
            struct DEPTH {
                DEPTH() { ++Depth; }
                ~DEPTH() { --Depth; }
            } depth;
            status = Body(db);
        }
        // Cleared first, because the next statement ends the transaction itself and the catch
        // blocks must not undo it again on the strength of this flag.
        open = false;
        Exec(db, !NT_SUCCESS(status) ? rollback : nested ? "RELEASE nested" : "COMMIT");
        return status;
    } catch (const HIVE_ERROR& error) {
        std::fprintf(stderr, "hyl: registry %s: %s\n", Current.Path.c_str(), error.What.c_str());
        // open covers a Body that threw. Autocommit comes back on when a transaction ends, so
        // finding it off covers a COMMIT that failed and left the transaction standing. The result
        // is ignored, since some errors make SQLite roll back by itself.
        if (db != nullptr && (open || (!nested && !sqlite3_get_autocommit(db)))) {
            sqlite3_exec(db, rollback, nullptr, nullptr, nullptr);
        }
        return STATUS_REGISTRY_IO_FAILED;
    } catch (...) {
        // An exception other than HIVE_ERROR undoes the work and goes on to the caller.
        if (open) {
            sqlite3_exec(db, rollback, nullptr, nullptr, nullptr);
        }
        throw;
    }
}

// The name as the registry compares it: upcased code unit by code unit, stored big-endian so
// byte order is name order.
std::string Fold(std::u16string_view Name)
{
    // Blobs compare byte by byte. u"a" becomes the bytes 00 41; with the low byte first, U+0100
    // (00 01) would sort ahead of U+0041 (41 00).
    std::string fold;
    fold.reserve(Name.size() * 2);
    for (char16_t c : Name) {
        WCHAR upper = RtlUpcaseUnicodeChar(c);
        fold.push_back((char)(upper >> 8));
        fold.push_back((char)(upper & 0xFF));
    }
    return fold;
}

// Splits a path into names; one trailing backslash is allowed, other empty names are not.
NTSTATUS Split(std::u16string_view Path, std::vector<std::u16string_view>* Names)
{
    // No names is a success: OpenKey then gives back Parent itself.
    if (Path.empty()) {
        return STATUS_SUCCESS;
    }
    if (Path.back() == u'\\') {
        Path.remove_suffix(1);
    }
    for (;;) {
        size_t end = Path.find(u'\\');
        std::u16string_view name = Path.substr(0, end);
        if (name.empty()) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        Names->push_back(name);
        if (end == std::u16string_view::npos) {
            return STATUS_SUCCESS;
        }
        Path.remove_prefix(end + 1);
    }
}

bool KeyExists(sqlite3* Db, KEYID Key)
{
    // Top has no row yet counts as existing, so that absolute paths can start there. Other ids are
    // looked up, because another process may have deleted the key meanwhile.
    return Key == Top || STATEMENT(Db, "SELECT 1 FROM keys WHERE id = ?1").Int(1, Key).Row();
}

// Leaves *Child alone when nothing matches. Parent is taken by value, so OpenKey can pass one
// variable for both and still hold the parent after a miss.
bool FindChild(sqlite3* Db, KEYID Parent, const std::string& Fold, KEYID* Child)
{
    STATEMENT find(Db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    if (!find.Int(1, Parent).Text(2, Fold).Row()) {
        return false;
    }
    *Child = find.ColumnInt(0);
    return true;
}

// Call it after FindChild missed, in the same write transaction; a duplicate breaks UNIQUE(parent,
// fold) and throws. The row id is the connection's own, so inserts by other processes do not
// disturb it.
KEYID InsertKey(sqlite3* Db, KEYID Parent, std::u16string_view Name, const std::string& Fold)
{
    STATEMENT(Db, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)").Int(1, Parent).Text(2, Name).Text(3, Fold).Row();
    return sqlite3_last_insert_rowid(Db);
}

} // namespace

std::u16string Utf16Of(const std::vector<BYTE>& Data)
{
    // Terminators in the data are kept: the 8 bytes of u"abc" with its null give 4 units.
    std::u16string text(Data.size() / 2, u'\0');
    if (!text.empty()) {
        std::memcpy(text.data(), Data.data(), text.size() * 2);
    }
    return text;
}

ACCESS_MASK GrantedKeyAccess(ACCESS_MASK Desired)
{
    // These bits are cleared before the sets they stand for are added: GENERIC_READ |
    // KEY_SET_VALUE becomes KEY_READ | KEY_SET_VALUE.
    ACCESS_MASK granted = Desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                        MAXIMUM_ALLOWED | KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (Desired & GENERIC_READ) {
        granted |= KEY_READ;
    }
    if (Desired & GENERIC_WRITE) {
        granted |= KEY_WRITE;
    }
    if (Desired & GENERIC_EXECUTE) {
        granted |= KEY_EXECUTE;
    }
    if (Desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        granted |= KEY_ALL_ACCESS;
    }
    return granted;
}

NTSTATUS CheckKeyAccess(ACCESS_MASK Desired, ACCESS_MASK* Granted)
{
    const ACCESS_MASK changes = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
    *Granted = GrantedKeyAccess(Desired);
    // A request that changes nothing is settled without opening the hive.
    if ((*Granted & changes) == 0) {
        return STATUS_SUCCESS;
    }
    // Asked as a read, so the check takes no write lock and need not queue behind writers. A hive
    // that fails to open gives its own status, which is passed on below.
    NTSTATUS status = Transact(false, [](sqlite3* Db) {
        return sqlite3_db_readonly(Db, "main") != 0 ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
    });
    // MAXIMUM_ALLOWED takes what the caller may have: reading, beside the rights it named.
    ACCESS_MASK named = GrantedKeyAccess(Desired & ~MAXIMUM_ALLOWED);
    // MAXIMUM_ALLOWED alone names no right and gets KEY_READ; MAXIMUM_ALLOWED | KEY_SET_VALUE
    // names a change and stays refused.
    if (status == STATUS_ACCESS_DENIED && (Desired & MAXIMUM_ALLOWED) != 0 && (named & changes) == 0) {
        *Granted = named | KEY_READ;
        return STATUS_SUCCESS;
    }
    return status;
}

// Walks the path name by name from Parent in one transaction. If the walk stops partway, keys it
// has already made are rolled back and the outputs stay untouched.
NTSTATUS OpenKey(KEYID Parent, std::u16string_view Path, CREATE Create, KEYID* Key, bool* Created)
{
    std::vector<std::u16string_view> names;
    NTSTATUS status = Split(Path, &names);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Top is a starting point and not a key, so it is not given out as a result.
    if (Parent == Top && names.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // Any mode but None takes the write lock and is refused on a read-only hive, even if the key
    // turns out to exist.
    return Transact(Create != CREATE::None, [&](sqlite3* db) {
        if (!KeyExists(db, Parent)) {
            return STATUS_KEY_DELETED;
        }
        KEYID key = Parent;
        bool created = false;
        for (size_t i = 0; i < names.size(); ++i) {
            std::string fold = Fold(names[i]);
            if (FindChild(db, key, fold, &key)) {
                continue;
            }
            bool last = i + 1 == names.size();
            // Nothing new may be made directly below Top. For A\B\C under CREATE::Last, a missing
            // C (i = 2 of 3) is inserted, but a missing B (i = 1) ends the walk.
            if (key == Top || Create == CREATE::None || (Create == CREATE::Last && !last)) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            key = InsertKey(db, key, names[i], fold);
            created = true;
        }
        *Key = key;
        if (Created != nullptr) {
            *Created = created;
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS QueryValue(KEYID Key, std::u16string_view Name, VALUE* Value)
{
    return Transact(false, [&](sqlite3* db) {
        // Both lookups share one transaction, so a deleted key is told apart from a missing value.
        // The name returned is the stored spelling, not the one asked for.
        if (!KeyExists(db, Key)) {
            return STATUS_KEY_DELETED;
        }
        STATEMENT query(db, "SELECT name, type, data FROM vals WHERE key = ?1 AND fold = ?2");
        if (!query.Int(1, Key).Text(2, Fold(Name)).Row()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        *Value = VALUE{query.ColumnText(0), (ULONG)query.ColumnInt(1), query.ColumnBytes(2)};
        return STATUS_SUCCESS;
    });
}

NTSTATUS SetValue(KEYID Key, std::u16string_view Name, ULONG Type, const BYTE* Data, ULONG Size)
{
    return Transact(true, [&](sqlite3* db) {
        // KeyExists accepts Top, so it is refused here; otherwise a value would be stored under no
        // key.
        if (Key == Top || !KeyExists(db, Key)) {
            return STATUS_KEY_DELETED;
        }
        // An existing value keeps its name as created and its place in the enumeration.
        STATEMENT(db, "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                      "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data")
            .Int(1, Key)
            .Text(2, Name)
            .Text(3, Fold(Name))
            .Int(4, Type)
            .Bytes(5, Data, Size)
            .Row();
        return STATUS_SUCCESS;
    });
}

NTSTATUS DeleteValue(KEYID Key, std::u16string_view Name)
{
    return Transact(true, [&](sqlite3* db) {
        if (!KeyExists(db, Key)) {
            return STATUS_KEY_DELETED;
        }
        STATEMENT(db, "DELETE FROM vals WHERE key = ?1 AND fold = ?2").Int(1, Key).Text(2, Fold(Name)).Row();
        // Counts the rows of the DELETE just stepped, 0 or 1 because of UNIQUE(key, fold).
        return sqlite3_changes(db) == 0 ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
    });
}

NTSTATUS DeleteKey(KEYID Key)
{
    // Covers Top and the fixed keys, ids 0 to 4, before the hive is touched.
    if (Key <= CurrentUser) {
        return STATUS_CANNOT_DELETE;
    }
    return Transact(true, [&](sqlite3* db) {
        if (!KeyExists(db, Key)) {
            return STATUS_KEY_DELETED;
        }
        if (STATEMENT(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1").Int(1, Key).Row()) {
            return STATUS_CANNOT_DELETE;
        }
        // The schema does not cascade, so the values must go with their key or their rows would
        // stay behind.
        STATEMENT(db, "DELETE FROM vals WHERE key = ?1").Int(1, Key).Row();
        STATEMENT(db, "DELETE FROM keys WHERE id = ?1").Int(1, Key).Row();
        return STATUS_SUCCESS;
    });
}

NTSTATUS EnumKey(KEYID Key, ULONG Index, std::u16string* Name)
{
    return Transact(false, [&](sqlite3* db) {
        if (!KeyExists(db, Key)) {
            return STATUS_KEY_DELETED;
        }
        // Sub-keys come in name order, as the hive keeps them.
        STATEMENT query(db, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
        // The index counts rows as they are now: after a deletion, later keys move down by one
        // between calls.
        if (!query.Int(1, Key).Int(2, Index).Row()) {
            return STATUS_NO_MORE_ENTRIES;
        }
        *Name = query.ColumnText(0);
        return STATUS_SUCCESS;
    });
}

NTSTATUS EnumValue(KEYID Key, ULONG Index, VALUE* Value)
{
    return Transact(false, [&](sqlite3* db) {
        if (!KeyExists(db, Key)) {
            return STATUS_KEY_DELETED;
        }
        // Values come in the order they were first set.
        STATEMENT query(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
        // A value that was deleted and set again has a new id and so comes last.
        if (!query.Int(1, Key).Int(2, Index).Row()) {
            return STATUS_NO_MORE_ENTRIES;
        }
        *Value = VALUE{query.ColumnText(0), (ULONG)query.ColumnInt(1), query.ColumnBytes(2)};
        return STATUS_SUCCESS;
    });
}

NTSTATUS QueryKey(KEYID Key, KEY_INFO* Info)
{
    return Transact(false, [&](sqlite3* db) {
        if (!KeyExists(db, Key)) {
            return STATUS_KEY_DELETED;
        }
        // An aggregate yields a row even for a key with nothing in it, and coalesce turns the
        // missing maximum into 0. length counts the bytes of a blob, so name lengths are halved:
        // u"Alpha" is 10 bytes and 5 characters.
        STATEMENT keys(db, "SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent = ?1");
        keys.Int(1, Key).Row();
        STATEMENT vals(db, "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) "
                           "FROM vals WHERE key = ?1");
        vals.Int(1, Key).Row();
        *Info = KEY_INFO{(ULONG)keys.ColumnInt(0), (ULONG)keys.ColumnInt(1) / 2, (ULONG)vals.ColumnInt(0),
            (ULONG)vals.ColumnInt(1) / 2, (ULONG)vals.ColumnInt(2)};
        return STATUS_SUCCESS;
    });
}

} // namespace hyl::hive

namespace hyl {

// Registry calls that Body makes on this thread become savepoints, and the status Body returns
// decides for the whole, even if a call inside failed. Body must not wait for another thread's
// registry call, which would block on Lock. The hive's write lock is held until Body returns.
NTSTATUS RegistryTransaction(const std::function<NTSTATUS()>& Body)
{
    return hive::Transact(true, [&](sqlite3*) { return Body(); });
}

} // namespace hyl
