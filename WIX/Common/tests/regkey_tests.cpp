/*
 * Exercises the CLmvRegKey wrapper through a fixture that creates a writable key under
 * HKEY_LOCAL_MACHINE before each test and closes it afterwards. The tests mostly write through the
 * fixture's Key, and several read back through a second object, so that the answer comes from the
 * registry and not from state kept in the writer. Calls report success as a bool, and LastResult
 * then gives the Windows error code of a failure. The base fixture has to be set up before the key
 * is created and torn down after it is closed.
 */
#include "LmvRegKey.h"

#include "machine_folder.h"

#include <gtest/gtest.h>

namespace {

using Texts = std::vector<CLmvString>;

// EnumerationSharesOneIndex spells the last part, KeyTest, out again, so a rename here has to be
// made there too.
constexpr WCHAR TestKey[] = u"SOFTWARE\\Norvex\\KeyTest";

class RegKeyTest : public MachineFolderTest {
protected:
    void SetUp() override
    {
        MachineFolderTest::SetUp();
        // The first flag asks for write access; OpenCreateAndOwnership passes false there and its
        // SetValue is then denied. A failed assertion here makes gtest skip the test body, but
        // TearDown still runs.
        ASSERT_TRUE(Key.Create(HKEY_LOCAL_MACHINE, TestKey, true, false)) << Key.LastResult();
    }

    void TearDown() override
    {
        Key.Close();
        MachineFolderTest::TearDown();
    }

    // Stores exact bytes through the plain API, so that a test can write multi-strings that
    // SetValue would not produce. Size counts bytes, not characters. A failed assertion returns
    // from this helper only, and the calling test goes on.
    void SetRaw(WCHAR const* Name, DWORD Type, void const* Data, DWORD Size)
    {
        ASSERT_EQ(RegSetValueExW(Key.GetHKey(), Name, 0, Type, (BYTE const*)Data, Size), ERROR_SUCCESS);
    }

    // Writable for the whole test, unless the test gives its handle away by assignment.
    CLmvRegKey Key;
};

TEST_F(RegKeyTest, EveryValueTypeRoundTrips)
{
    CLmvString text(u"caf\u00E9");
    CLmvString expand(u"%SystemRoot%\\x");
    // The longest text GetValue reads back: 255 characters pass here, while 256 end in
    // ERROR_MORE_DATA in ReadsThatFail.
    CLmvString longest(std::u16string(255, u's').c_str());
    // The leading zero byte would cut the value short if it were handled as text anywhere on the
    // way.
    unsigned char bytes[] = {0, 1, 2, 0xFF};
    EXPECT_TRUE(Key.SetValue(u"Text", text, false));
    EXPECT_TRUE(Key.SetValue(u"Expand", expand, true));
    EXPECT_TRUE(Key.SetValue(u"Longest", longest, false));
    EXPECT_TRUE(Key.SetValue(u"Number", (DWORD)0xFEEDF00D));
    EXPECT_TRUE(Key.SetValue(u"Bytes", bytes, sizeof(bytes)));
    EXPECT_TRUE(Key.SetValue(u"List", Texts{u"one", u"two"}));
    EXPECT_TRUE(Key.SetValue(u"Empty", Texts{}));
    EXPECT_EQ(Key.FlushKey(), ERROR_SUCCESS);

    // Read through another object, as another program would.
    CLmvRegKey reader;
    ASSERT_TRUE(reader.Open(HKEY_LOCAL_MACHINE, TestKey, false));
    struct TypeCase {
        WCHAR const* Name;
        DWORD Type;
    };
    // Missing comes last on purpose: LastResult after the loop must be the error of that failed
    // lookup, which GetRegType itself reports as REG_NONE.
    for (TypeCase c : {TypeCase{u"Text", REG_SZ}, {u"Expand", REG_EXPAND_SZ}, {u"Number", REG_DWORD},
             {u"Bytes", REG_BINARY}, {u"List", REG_MULTI_SZ}, {u"Missing", REG_NONE}}) {
        EXPECT_EQ(reader.GetRegType(c.Name), c.Type) << (int)c.Type;
    }
    EXPECT_EQ(reader.LastResult(), ERROR_FILE_NOT_FOUND);

    CLmvString readText(u"stale");
    EXPECT_TRUE(reader.GetValue(u"Text", readText));
    EXPECT_TRUE(readText == text);
    EXPECT_TRUE(reader.GetValue(u"Expand", readText));
    EXPECT_TRUE(readText == expand);
    EXPECT_TRUE(reader.GetValue(u"Longest", readText));
    EXPECT_EQ(readText.Length(), 255u);

    DWORD number = 7;
    EXPECT_TRUE(reader.GetValue(u"Number", number));
    EXPECT_EQ(number, 0xFEEDF00Du);

    unsigned char readBytes[8] = {};
    // size goes in as the buffer's capacity in bytes and comes back as the stored length: 8 in, 4
    // out.
    DWORD size = sizeof(readBytes);
    EXPECT_TRUE(reader.GetValue(u"Bytes", readBytes, size));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(readBytes, bytes, 4), 0);
    // Room for two of the four stored bytes: the read has to fail rather than report success with
    // a cut value.
    size = 2;
    EXPECT_FALSE(reader.GetValue(u"Bytes", readBytes, size));
    EXPECT_EQ(reader.LastResult(), ERROR_MORE_DATA);

    Texts list{u"stale"};
    EXPECT_TRUE(reader.GetValue(u"List", list));
    EXPECT_EQ(list, (Texts{u"one", u"two"}));
    EXPECT_TRUE(reader.GetValue(u"Empty", list));
    EXPECT_TRUE(list.empty());
    // The capacity is set again because size was lowered to 2 above. The byte overload does not
    // insist on REG_BINARY: it reads the raw bytes of a REG_MULTI_SZ value here.
    size = sizeof(readBytes);
    EXPECT_TRUE(reader.GetValue(u"Empty", readBytes, size));
    EXPECT_EQ(size, 2u); // one terminator

    EXPECT_TRUE(reader.ValueExists(u"Number"));
    EXPECT_FALSE(reader.ValueExists(u"Missing"));
    EXPECT_TRUE(Key.DeleteValue(u"Number"));
    // A deletion through one handle shows at once through the other, since both refer to the same
    // key.
    EXPECT_FALSE(reader.ValueExists(u"Number"));
    EXPECT_FALSE(Key.DeleteValue(u"Number"));
    EXPECT_EQ(Key.LastResult(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegKeyTest, ReadsThatFail)
{
    CLmvString text(std::u16string(256, u'l').c_str());
    // Writing a text this long succeeds; the limit lies in reading it back.
    ASSERT_TRUE(Key.SetValue(u"TooLong", text, false));
    CLmvString read(u"stale");
    EXPECT_FALSE(Key.GetValue(u"TooLong", read));
    EXPECT_EQ(Key.LastResult(), ERROR_MORE_DATA);
    // A failed text read empties the caller's string, unlike the DWORD read below, which leaves
    // its variable as it was.
    EXPECT_TRUE(read.empty());
    EXPECT_FALSE(Key.GetValue(u"Missing", read));
    EXPECT_EQ(Key.LastResult(), ERROR_FILE_NOT_FOUND);

    // A DWORD read of a value of another type leaves the caller's variable alone.
    CLmvString four(u"ab");
    ASSERT_TRUE(Key.SetValue(u"Four", four, false)); // 6 bytes
    unsigned char small[] = {1, 2, 3, 4};
    // Exactly the size of a DWORD, so only a check of the type, not of the size, can refuse it.
    ASSERT_TRUE(Key.SetValue(u"Small", small, sizeof(small)));
    for (WCHAR const* name : {u"Four", u"Small", u"Missing"}) {
        DWORD number = 7;
        EXPECT_FALSE(Key.GetValue(name, number));
        EXPECT_EQ(number, 7u);
    }

    // Multi-strings: empty entries in the middle and an unterminated last entry.
    Texts list;
    // Six characters of 2 bytes each: a, two nulls, b, two nulls. The empty entry after a would
    // normally mark the end of the list, but the reader skips it and still finds b.
    SetRaw(u"Gaps", REG_MULTI_SZ, u"a\0\0b\0\0", 12);
    EXPECT_TRUE(Key.GetValue(u"Gaps", list));
    EXPECT_EQ(list, (Texts{u"a", u"b"}));
    // The 8 bytes cover a, a null, b and c, and leave out the literal's own terminator, so the
    // last entry ends only where the data ends.
    SetRaw(u"Open", REG_MULTI_SZ, u"a\0bc", 8);
    EXPECT_TRUE(Key.GetValue(u"Open", list));
    EXPECT_EQ(list, (Texts{u"a", u"bc"}));
    // Three bytes are one whole character and half of another. The read must still succeed with a
    // single entry; what that entry holds is left open.
    SetRaw(u"Odd", REG_MULTI_SZ, u"ab", 3);
    EXPECT_TRUE(Key.GetValue(u"Odd", list));
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(RegKeyTest, MultiStringEdits)
{
    Texts list;
    // The value does not exist yet, so the first addition also creates it.
    EXPECT_TRUE(Key.AddValueToMultiString(u"Items", u"Alpha"));
    EXPECT_TRUE(Key.AddValueToMultiString(u"Items", u"beta"));
    EXPECT_TRUE(Key.AddValueToMultiString(u"Items", u"ALPHA")); // present in another case: nothing written
    EXPECT_TRUE(Key.GetValue(u"Items", list));
    EXPECT_EQ(list, (Texts{u"Alpha", u"beta"}));

    EXPECT_TRUE(Key.IsValueInMultiString(u"Items", u"BETA"));
    // An entry has to match in full: bet is only the start of beta.
    EXPECT_FALSE(Key.IsValueInMultiString(u"Items", u"bet"));
    EXPECT_FALSE(Key.IsValueInMultiString(u"Missing", u"beta"));
    CLmvString found;
    // The search ignores case, and found receives the whole entry as it is stored, Alpha, not the
    // part that matched.
    EXPECT_TRUE(Key.IsSubStringValueInMultiString(u"Items", u"LPH", found));
    EXPECT_TRUE(found == u"Alpha");
    EXPECT_FALSE(Key.IsSubStringValueInMultiString(u"Items", u"gamma", found));

    EXPECT_TRUE(Key.AddValueToMultiString(u"Items", u"alpha2"));
    // Alpha is already there, so adding ALPHA changes nothing, and one removal is enough. It takes
    // out Alpha but not alpha2, and the other entries keep their order.
    EXPECT_TRUE(Key.AddValueToMultiString(u"Items", u"ALPHA") && Key.RemoveValueFromMultiString(u"Items", u"alpha"));
    EXPECT_TRUE(Key.GetValue(u"Items", list));
    EXPECT_EQ(list, (Texts{u"beta", u"alpha2"}));
    EXPECT_TRUE(Key.RemoveValueFromMultiString(u"Items", u"absent"));
    // Removing from a value that does not exist counts as success and must not create the value.
    EXPECT_TRUE(Key.RemoveValueFromMultiString(u"Missing", u"absent"));
    EXPECT_FALSE(Key.ValueExists(u"Missing"));

    // A list that exists but cannot be read is not overwritten.
    HKEY writeOnly = nullptr;
    // KEY_SET_VALUE alone permits writing but not reading. If the failed read were taken for an
    // empty list, the addition would replace both entries with gamma.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TestKey, 0, KEY_SET_VALUE, &writeOnly), ERROR_SUCCESS);
    // The wrapper takes the raw handle over, so the test does not close it.
    CLmvRegKey blind(writeOnly);
    EXPECT_FALSE(blind.AddValueToMultiString(u"Items", u"gamma"));
    EXPECT_EQ(blind.LastResult(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Key.GetValue(u"Items", list));
    EXPECT_EQ(list, (Texts{u"beta", u"alpha2"}));

    // Read-only keys refuse the write.
    CLmvRegKey reader;
    ASSERT_TRUE(reader.Open(HKEY_LOCAL_MACHINE, TestKey, false));
    EXPECT_FALSE(reader.AddValueToMultiString(u"Items", u"gamma"));
    EXPECT_EQ(reader.LastResult(), ERROR_ACCESS_DENIED);
}

// EnumSubKey and EnumValue advance one common index: A is sub-key 0, then v1 is value 1, and the
// failure at 2 sets it back to 0. A caller therefore has to finish or reset one enumeration before
// starting the other.
TEST_F(RegKeyTest, EnumerationSharesOneIndex)
{
    CLmvRegKey child;
    for (WCHAR const* name : {u"KeyTest\\A", u"KeyTest\\B"}) {
        ASSERT_TRUE(child.Create(HKEY_LOCAL_MACHINE, CLmvString(u"SOFTWARE\\Norvex\\") + CLmvString(name), true, false));
    }
    DWORD one = 1;
    EXPECT_TRUE(Key.SetValue(u"v0", one));
    EXPECT_TRUE(Key.SetValue(u"v1", one));
    EXPECT_TRUE(Key.SetValue(u"v2", one));
    CLmvString name;
    EXPECT_TRUE(Key.EnumSubKey(name));
    EXPECT_TRUE(name == u"A");
    EXPECT_TRUE(Key.EnumValue(name));
    EXPECT_TRUE(name == u"v1");
    EXPECT_FALSE(Key.EnumSubKey(name)); // index 2: no third sub-key, back to 0
    EXPECT_EQ(Key.LastResult(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(Key.EnumValue(name));
    EXPECT_TRUE(name == u"v0");
    // The index is 1 after v0, so without the reset the next sub-key would be B.
    Key.ResetEnumeration();
    EXPECT_TRUE(Key.EnumSubKey(name));
    EXPECT_TRUE(name == u"A");
}

TEST_F(RegKeyTest, DeletesWholeTrees)
{
    CLmvRegKey child;
    // Create also makes missing parents, so three paths give six keys: Tree, A, A1, A2, Deep and
    // B. The plain RegDeleteKey call refuses a key that has sub-keys, so this shape needs a
    // deletion that works through the levels.
    for (WCHAR const* path : {u"\\Tree\\A\\A1", u"\\Tree\\A\\A2\\Deep", u"\\Tree\\B"}) {
        ASSERT_TRUE(child.Create(HKEY_LOCAL_MACHINE, CLmvString(TestKey) + CLmvString(path), true, false));
        DWORD one = 1;
        EXPECT_TRUE(child.SetValue(u"v", one));
    }
    // child still has B open, and Windows does not fully remove a deleted key until its last
    // handle is closed.
    child.Close();
    EXPECT_TRUE(Key.SubKeyExists(u"Tree\\A\\A2\\Deep"));
    EXPECT_TRUE(Key.DeleteSubKey(u"Tree"));
    EXPECT_FALSE(Key.SubKeyExists(u"Tree"));
    EXPECT_FALSE(Key.DeleteSubKey(u"Tree"));
    EXPECT_EQ(Key.LastResult(), ERROR_FILE_NOT_FOUND);
    // An empty path can stand for the key itself, so empty and null names are refused; the
    // reopening below shows that the test key survived.
    EXPECT_FALSE(Key.DeleteSubKey(u""));
    EXPECT_FALSE(Key.DeleteSubKey(nullptr));
    CLmvRegKey reopened;
    EXPECT_TRUE(reopened.Open(HKEY_LOCAL_MACHINE, TestKey, false));
}

TEST_F(RegKeyTest, ClosedKeysFail)
{
    CLmvRegKey closed;
    CLmvString text(u"x");
    DWORD number = 3;
    Texts list;
    unsigned char bytes[4];
    DWORD size = sizeof(bytes);
    CLmvString found;
    using Call = bool (*)(CLmvRegKey&, CLmvString&, DWORD&, Texts&, unsigned char*, DWORD&, CLmvString&);
    // Lambdas without captures convert to one function pointer type, so a single loop can run all
    // these calls on the same closed key. Each takes the full argument list and uses only what its
    // call needs; the index printed on failure is the position in this table.
    Call calls[] = {
        [](CLmvRegKey& k, CLmvString& t, DWORD&, Texts&, unsigned char*, DWORD&, CLmvString&) { return k.GetValue(u"v", t); },
        [](CLmvRegKey& k, CLmvString&, DWORD& n, Texts&, unsigned char*, DWORD&, CLmvString&) { return k.GetValue(u"v", n); },
        [](CLmvRegKey& k, CLmvString&, DWORD&, Texts& l, unsigned char*, DWORD&, CLmvString&) { return k.GetValue(u"v", l); },
        [](CLmvRegKey& k, CLmvString&, DWORD&, Texts&, unsigned char* b, DWORD& s, CLmvString&) { return k.GetValue(u"v", b, s); },
        [](CLmvRegKey& k, CLmvString& t, DWORD&, Texts&, unsigned char*, DWORD&, CLmvString&) { return k.SetValue(u"v", t, false); },
        [](CLmvRegKey& k, CLmvString&, DWORD& n, Texts&, unsigned char*, DWORD&, CLmvString&) { return k.SetValue(u"v", n); },
        [](CLmvRegKey& k, CLmvString&, DWORD&, Texts& l, unsigned char*, DWORD&, CLmvString&) { return k.SetValue(u"v", l); },
        [](CLmvRegKey& k, CLmvString&, DWORD&, Texts&, unsigned char* b, DWORD& s, CLmvString&) { return k.SetValue(u"v", b, s); },
        [](CLmvRegKey& k, CLmvString&, DWORD&, Texts&, unsigned char*, DWORD&, CLmvString&) { return k.ValueExists(u"v"); },
        [](CLmvRegKey& k, CLmvString&, DWORD&, Texts&, unsigned char*, DWORD&, CLmvString&) { return k.DeleteValue(u"v"); },
        [](CLmvRegKey& k, CLmvString&, DWORD&, Texts&, unsigned char*, DWORD&, CLmvString&) { return k.AddValueToMultiString(u"v", u"x"); },
        [](CLmvRegKey& k, CLmvString&, DWORD&, Texts&, unsigned char*, DWORD&, CLmvString&) { return k.IsValueInMultiString(u"v", u"x"); },
        [](CLmvRegKey& k, CLmvString&, DWORD&, Texts&, unsigned char*, DWORD&, CLmvString& f) { return k.IsSubStringValueInMultiString(u"v", u"x", f); },
        [](CLmvRegKey& k, CLmvString& t, DWORD&, Texts&, unsigned char*, DWORD&, CLmvString&) { return k.EnumSubKey(t); },
        [](CLmvRegKey& k, CLmvString& t, DWORD&, Texts&, unsigned char*, DWORD&, CLmvString&) { return k.EnumValue(t); },
        [](CLmvRegKey& k, CLmvString&, DWORD&, Texts&, unsigned char*, DWORD&, CLmvString&) { return k.SubKeyExists(u"x"); },
        [](CLmvRegKey& k, CLmvString&, DWORD&, Texts&, unsigned char*, DWORD&, CLmvString&) { return k.DeleteSubKey(u"x"); },
    };
    for (size_t i = 0; i < std::size(calls); i++) {
        EXPECT_FALSE(calls[i](closed, text, number, list, bytes, size, found)) << i;
        EXPECT_EQ(closed.LastResult(), ERROR_INVALID_HANDLE) << i;
    }
    EXPECT_EQ(number, 3u);
    // GetRegType and FlushKey do not return a bool: the first answers REG_NONE for a closed key,
    // the second returns its error code directly.
    EXPECT_EQ(closed.GetRegType(u"v"), (DWORD)REG_NONE);
    EXPECT_NE(closed.FlushKey(), ERROR_SUCCESS);
}

TEST_F(RegKeyTest, OpenCreateAndOwnership)
{
    CLmvRegKey other;
    EXPECT_FALSE(other.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvex\\Absent", false));
    EXPECT_EQ(other.LastResult(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(other.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvex\\Volatile", true, true));
    EXPECT_NE(other.LastResult(), ERROR_SUCCESS);
    // A failed Create leaves the object closed, with a null handle.
    EXPECT_EQ(other.GetHKey(), nullptr);
    EXPECT_TRUE(other.Create(HKEY_LOCAL_MACHINE, TestKey, false, false)); // an existing key opens
    CLmvString text(u"x");
    EXPECT_FALSE(other.SetValue(u"v", text, false));
    EXPECT_EQ(other.LastResult(), ERROR_ACCESS_DENIED);

    // A copy is a closed key; assignment takes the handle over, closing the one it held.
    CLmvRegKey copy(Key);
    EXPECT_EQ(copy.GetHKey(), nullptr);
    // Raw copies of both handles let the plain API show later which of them has been closed.
    HKEY held = other.GetHKey();
    HKEY owned = Key.GetHKey();
    // Assignment changes its right side: Key is closed from here on, and the remaining writes go
    // through other.
    other = Key;
    EXPECT_EQ(other.GetHKey(), owned);
    EXPECT_EQ(Key.GetHKey(), nullptr);
    // The test opens no key between the assignment and this query, so the old handle value has not
    // been given out again by it.
    EXPECT_EQ(RegQueryValueExW(held, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(other.SetValue(u"v", text, false));
    {
        CLmvRegKey last;
        // The handle moves on to last, whose destructor closes it at the end of the block.
        last = other;
    }
    EXPECT_EQ(RegQueryValueExW(owned, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);

    // Taking a raw handle closes the one held before.
    HKEY first = nullptr;
    HKEY second = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TestKey, 0, KEY_READ, &first), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TestKey, 0, KEY_READ, &second), ERROR_SUCCESS);
    CLmvRegKey raw(first);
    raw = second;
    EXPECT_EQ(RegQueryValueExW(first, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    // The object now works through the second handle, and v is there because it was written
    // through other above.
    EXPECT_TRUE(raw.ValueExists(u"v"));
}

} // namespace
