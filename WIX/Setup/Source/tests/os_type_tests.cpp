// The operating-system type of every row of the classification, from the machine's settings and
// from a loaded record, and the record the setup program writes.
#include "LmvRegKey.h"
#include "OSType.h"

#include "machine_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr WCHAR RecordKey[] = u"SOFTWARE\\NORVEX\\HYL";
constexpr WCHAR LoadKey[] = u"SOFTWARE\\Norvex\\LoadTest";
// The position is the link between name and text: WriteRecord stores text i under name i and
// ReadRecord returns the texts in the same sequence. Every list of eight texts below depends on
// it, so a name moved here moves the meaning of all those lists.
WCHAR const* const RecordNames[] = {u"OSMajorVersion", u"OSMinorVersion", u"OSBuildNumber", u"OSPlatformID",
    u"OSServicePackMajor", u"OSServicePackMinor", u"OSProductType", u"OSCSDVersion"};

// The emulated machine is set through environment variables, which belong to the whole process.
// TearDown therefore removes all three before the base class cleans up, or the next test would
// start on this test's Windows.
class OSTypeTest : public MachineFolderTest {
protected:
    void TearDown() override
    {
        unsetenv("HYL_WINDOWS_VERSION");
        unsetenv("HYL_WINDOWS_PRODUCT_TYPE");
        unsetenv("HYL_PROCESSOR_ARCHITECTURE");
        MachineFolderTest::TearDown();
    }

    // Replaces earlier settings (the last argument of setenv is 1), so a loop can call it once for
    // each row. The tests call it before they construct the COSType that is to see these settings.
    // There is no setting for the platform.
    static void Emulate(const char* Version, int ProductType, int Architecture)
    {
        setenv("HYL_WINDOWS_VERSION", Version, 1);
        setenv("HYL_WINDOWS_PRODUCT_TYPE", std::to_string(ProductType).c_str(), 1);
        setenv("HYL_PROCESSOR_ARCHITECTURE", std::to_string(Architecture).c_str(), 1);
    }

    // Writes the eight record values (Texts in the table's order) under Key.
    static void WriteRecord(WCHAR const* Key, std::vector<CLmvString> Texts)
    {
        // Needs at most eight texts, since the index also runs over RecordNames. A failed
        // ASSERT_TRUE leaves only this helper, not the test that called it. Values already under
        // Key are replaced, so one key serves many records.
        CLmvRegKey key;
        ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, Key, true, false));
        for (size_t i = 0; i < Texts.size(); i++) {
            ASSERT_TRUE(key.SetValue(RecordNames[i], Texts[i], false));
        }
    }

    // Uses EXPECT, not ASSERT, because a function that returns a value cannot use the fatal form.
    // A missing value is thus reported and the list still has eight entries to compare. The REG_SZ
    // check makes sure that numbers, too, are stored as text.
    static std::vector<CLmvString> ReadRecord(WCHAR const* Key)
    {
        CLmvRegKey key;
        EXPECT_TRUE(key.Open(HKEY_LOCAL_MACHINE, Key, false));
        std::vector<CLmvString> texts;
        for (WCHAR const* name : RecordNames) {
            CLmvString text;
            EXPECT_TRUE(key.GetValue(name, text));
            EXPECT_EQ(key.GetRegType(name), (DWORD)REG_SZ);
            texts.push_back(text);
        }
        return texts;
    }
};

// Type 0 stands for a combination without a row. The expected numbers show which inputs count: for
// 5.2, platform 1 gives 0, while 6.3 with platform 1, product 3 and IA64 still gives 25, the same
// as 6.3 on X86.
TEST_F(OSTypeTest, EveryRowOfTheTypeTable)
{
    // These are the processor architecture numbers that Windows itself reports in SYSTEM_INFO.
    enum { X86 = 0, IA64 = 6, AMD64 = 9, ARM64 = 12 };
    struct {
        const char* Version;
        int Platform, ProductType, Architecture;
        DWORD Type;
    } const rows[] = {
        {"5.1", 2, 1, X86, 7}, {"5.1", 1, 1, X86, 0},
        {"5.2", 2, 1, AMD64, 9}, {"5.2", 2, 1, IA64, 8}, {"5.2", 2, 1, X86, 0},
        {"5.2", 2, 2, AMD64, 12}, {"5.2", 2, 3, IA64, 11}, {"5.2", 2, 3, X86, 10},
        {"5.2", 2, 4, AMD64, 0}, {"5.2", 1, 1, AMD64, 0},
        {"6.0", 2, 1, AMD64, 14}, {"6.0", 2, 1, IA64, 13}, {"6.0", 2, 3, AMD64, 16}, {"6.0", 2, 2, IA64, 17},
        {"6.0", 2, 3, ARM64, 15}, {"6.0", 2, 0, AMD64, 0},
        {"6.1", 2, 1, AMD64, 19}, {"6.1", 2, 1, X86, 18}, {"6.1", 2, 3, AMD64, 20}, {"6.1", 2, 0, IA64, 21},
        {"6.1", 2, 3, X86, 0},
        {"6.2", 2, 1, AMD64, 23}, {"6.2", 2, 2, AMD64, 24}, {"6.2", 2, 1, IA64, 22},
        {"6.3", 2, 1, AMD64, 26}, {"6.3", 2, 3, AMD64, 27}, {"6.3", 2, 1, X86, 25}, {"6.3", 1, 3, IA64, 25},
        {"10.0", 2, 1, AMD64, 29}, {"10.0", 2, 3, AMD64, 30}, {"10.0", 2, 1, ARM64, 28},
        {"10.1", 2, 1, AMD64, 0}, {"5.0", 2, 1, AMD64, 0}, {"4.0", 2, 1, AMD64, 0}, {"11.0", 2, 1, AMD64, 0},
        {"6.4", 2, 1, AMD64, 0},
    };
    for (auto const& row : rows) {
        std::string what = std::string(row.Version) + " platform " + std::to_string(row.Platform) + " product "
            + std::to_string(row.ProductType) + " processor " + std::to_string(row.Architecture);
        // Just the 6.3 rows belong to the family; their types are 25, 26 and 27.
        bool const family = std::string(row.Version) == "6.3";
        Emulate(row.Version, row.ProductType, row.Architecture);
        // Emulate cannot set a platform, so rows with platform 1 are checked through the loaded
        // record only.
        if (row.Platform == 2) {
            COSType running(false, u"");
            EXPECT_EQ(running.GetOSType(), row.Type) << what;
            EXPECT_EQ(running.IsWin81Family(), family) << what;
        }
        // The same row from a record, on a machine that reports something else entirely.
        std::u16string version(row.Version, row.Version + std::string(row.Version).size());
        // Each version in the table has one dot: "10.1" becomes the major text "10" and the minor
        // text "1".
        size_t dot = version.find(u'.');
        WriteRecord(LoadKey, {version.substr(0, dot).c_str(), version.substr(dot + 1).c_str(), u"1", row.Platform,
            0, 0, row.ProductType, u""});
        // The machine now differs from the record in version and product type, so an object that
        // ignored the record would give another type: a 6.3 row would come out as 28 to 30, any
        // other row as 25 to 27. The architecture stays as the row set it, because none of the
        // eight values holds it.
        setenv("HYL_WINDOWS_VERSION", family ? "10.0" : "6.3", 1);
        setenv("HYL_WINDOWS_PRODUCT_TYPE", row.ProductType == 1 ? "3" : "1", 1);
        COSType loaded(true, LoadKey);
        EXPECT_EQ(loaded.GetOSType(), row.Type) << "loaded " << what;
        EXPECT_EQ(loaded.IsWin81Family(), family) << "loaded " << what;
    }
}

// The family is asked of the object's own classification.
TEST_F(OSTypeTest, FamilyFollowsAnOverriddenType)
{
    // The emulated machine is of type 29, outside the family, so a true answer can come only
    // through the overridden GetOSType. 25 and 27 are the ends of the family's range, 24 and 28
    // their nearest neighbours outside.
    struct Fixed : COSType {
        Fixed(DWORD Type) : COSType(false, u""), Type(Type) {}
        DWORD GetOSType() override { return Type; }
        DWORD Type;
    };
    Emulate("10.0", 1, 9);
    EXPECT_TRUE(Fixed(25).IsWin81Family());
    EXPECT_TRUE(Fixed(27).IsWin81Family());
    EXPECT_FALSE(Fixed(24).IsWin81Family());
    EXPECT_FALSE(Fixed(28).IsWin81Family());
}

TEST_F(OSTypeTest, SavesTheEightValuesAsDecimalTexts)
{
    // The version names no build here, yet the record must hold 9600; the second run names 22631
    // and must get exactly that. Both runs save to the same key, so the second also shows that old
    // values are replaced.
    Emulate("6.3", 3, 0);
    ASSERT_TRUE(COSType(false, u"").SaveToRegistry(RecordKey));
    std::vector<CLmvString> wanted = {u"6", u"3", u"9600", u"2", u"0", u"0", u"3", u""};
    EXPECT_EQ(ReadRecord(RecordKey), wanted);
    Emulate("10.0.22631", 1, 9);
    ASSERT_TRUE(COSType(false, u"").SaveToRegistry(RecordKey));
    wanted = {u"10", u"0", u"22631", u"2", u"0", u"0", u"1", u""};
    EXPECT_EQ(ReadRecord(RecordKey), wanted);
}

TEST_F(OSTypeTest, LoadedRecordReplacesTheFieldsOnlyWhenWhole)
{
    Emulate("10.0", 1, 9);
    std::u16string longest(127, u'p');
    // The fields are seen only by saving them again under the other key. 65537 is 0x10001, of
    // which the low 16 bits leave 1; "server" is no number and becomes 0. The 127 characters fill
    // the 128 places of the service pack text together with its closing zero.
    WriteRecord(LoadKey, {u"6", u"1", u"7601", u"2", u"1", u"65537", u"server", longest.c_str()});
    ASSERT_TRUE(COSType(true, LoadKey).SaveToRegistry(RecordKey));
    std::vector<CLmvString> wanted = {u"6", u"1", u"7601", u"2", u"1", u"1", u"0", longest.c_str()};
    EXPECT_EQ(ReadRecord(RecordKey), wanted);

    // What the emulated 10.0 machine reports by itself: the result expected whenever the record is
    // refused. No value of a refused record may show up among them.
    std::vector<CLmvString> running = {u"10", u"0", u"19045", u"2", u"0", u"0", u"1", u""};
    // One character more than fits. The other seven values are valid, so a load that took over
    // fields one by one would save 6, 1 and 7601 here.
    std::u16string tooLong(128, u'p');
    WriteRecord(LoadKey, {u"6", u"1", u"7601", u"2", u"1", u"1", u"1", tooLong.c_str()});
    ASSERT_TRUE(COSType(true, LoadKey).SaveToRegistry(RecordKey));
    EXPECT_EQ(ReadRecord(RecordKey), running);

    // A whole, valid record is written first, so that the deleted product type is the only thing
    // wrong with it.
    WriteRecord(LoadKey, {u"6", u"1", u"7601", u"2", u"1", u"1", u"1", u""});
    CLmvRegKey key;
    ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, LoadKey, true));
    ASSERT_TRUE(key.DeleteValue(u"OSProductType"));
    key.Close();
    ASSERT_TRUE(COSType(true, LoadKey).SaveToRegistry(RecordKey));
    EXPECT_EQ(ReadRecord(RecordKey), running);
    ASSERT_TRUE(COSType(true, u"SOFTWARE\\Norvex\\NoSuchKey").SaveToRegistry(RecordKey));
    EXPECT_EQ(ReadRecord(RecordKey), running);
}

} // namespace
