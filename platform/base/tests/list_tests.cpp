/*
 * Exercises the list helpers of winnt.h through links embedded in a struct, checks that a broken
 * neighbour link ends the process, and checks that 16-bit interlocked operations wrap at the
 * signed limit.
 */
#include <winnt.h>

#include <gtest/gtest.h>

namespace {

struct Item {
    LIST_ENTRY Link;
    int Value;
};

TEST(ListEntry, InsertAndRemoveKeepOrder)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    Item a{{}, 1}, b{{}, 2}, c{{}, 3};
    InsertTailList(&head, &b.Link);
    InsertHeadList(&head, &a.Link);
    InsertTailList(&head, &c.Link);
    EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, Link)->Value, 1);
    EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Item, Link)->Value, 3);
    // b is the last entry left, so the TRUE result says that the list is now empty.
    EXPECT_TRUE(RemoveEntryList(&b.Link));
    EXPECT_TRUE(IsListEmpty(&head));
}

TEST(ListEntryDeathTest, CorruptNeighbourFailsFast)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{{}, 1}, b{{}, 2};
    InsertTailList(&head, &a.Link);
    InsertTailList(&head, &b.Link);
    a.Link.Flink = &head; // b is no longer reachable forwards
    EXPECT_DEATH(RemoveEntryList(&b.Link), "fail fast");
}

TEST(Interlocked, SixteenBitOperationsWrap)
{
    SHORT volatile v = 0x7fff;
    EXPECT_EQ(InterlockedIncrement16(&v), (SHORT)0x8000);
    // The comparand matches the wrapped value, so 5 is stored and the old value returned.
    EXPECT_EQ(InterlockedCompareExchange16(&v, 5, (SHORT)0x8000), (SHORT)0x8000);
    EXPECT_EQ(InterlockedDecrement16(&v), 4);
}

} // namespace
