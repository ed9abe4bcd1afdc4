// A typed list of pool objects over the kernel's checked list operations.
#pragma once

#include "kelt_pool.h"

// The base of whatever lives on a PoolList. A copy of an element is on no list.
class ListNode {
public:
    ListNode() { InitializeListHead(&m_Link); }
    ListNode(const ListNode&) : ListNode() {}
    ListNode& operator=(const ListNode&) = delete;

private:
    template <typename T>
    friend class PoolList;

    LIST_ENTRY m_Link;
};

// Owns its elements and keeps them in the order of their insertion. A range-for may remove the
// element that it stands on. Constness is the list's, not its elements'.
template <typename T>
class PoolList {
public:
    class Iterator {
    public:
        explicit Iterator(LIST_ENTRY* entry) : m_Entry(entry), m_Next(entry->Flink) {}

        T& operator*() const { return ElementOf(m_Entry); }
        bool operator==(const Iterator& other) const { return m_Entry == other.m_Entry; }
        Iterator& operator++() { return *this = Iterator(m_Next); }

    private:
        LIST_ENTRY* m_Entry;
        LIST_ENTRY* m_Next;
    };

    PoolList() { InitializeListHead(&m_Head); }
    ~PoolList() { Clear(); }

    PoolList(const PoolList&) = delete;
    PoolList& operator=(const PoolList&) = delete;

    Iterator begin() const { return Iterator(m_Head.Flink); }
    Iterator end() const { return Iterator(&m_Head); }

    bool IsEmpty() const { return IsListEmpty(&m_Head); }
    uint32_t Count() const { return m_Count; }
    T* First() const { return IsEmpty() ? nullptr : &ElementOf(m_Head.Flink); }

    template <typename Predicate>
    T* Find(Predicate matches) const
    {
        for (T& element : *this) {
            if (matches(element)) {
                return &element;
            }
        }
        return nullptr;
    }

    T& Append(PoolPtr<T> element)
    {
        InsertTailList(&m_Head, &element->ListNode::m_Link);
        ++m_Count;
        return *element.release();
    }

    // The element must be on this list. Dropping the result frees it.
    PoolPtr<T> Remove(T& element)
    {
        RemoveEntryList(&element.ListNode::m_Link);
        InitializeListHead(&element.ListNode::m_Link);
        --m_Count;
        return PoolPtr<T>(&element);
    }

    void Clear()
    {
        for (T& element : *this) {
            Remove(element);
        }
    }

private:
    static T& ElementOf(LIST_ENTRY* entry) { return static_cast<T&>(*reinterpret_cast<ListNode*>(entry)); }

    mutable LIST_ENTRY m_Head;
    uint32_t m_Count = 0;
};
