// Pool memory, owned by pointers that know the tag to free it with.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/kernel.h"

// A tag reads in memory as it is written here.
constexpr uint32_t PoolTag(const char (&text)[5])
{
    return uint32_t(text[0]) | uint32_t(text[1]) << 8 | uint32_t(text[2]) << 16 | uint32_t(text[3]) << 24;
}

inline constexpr uint32_t kObjectTag = PoolTag("Kelm");
inline constexpr uint32_t kAggregationTag = PoolTag("KELT");
inline constexpr uint32_t kInterruptRecordTag = PoolTag("kelt");

// The base of a class with a virtual destructor, which frees the object through this operator.
struct PoolObject {
    static void* operator new(size_t) = delete;
    static void operator delete(void* block) { ExFreePoolWithTag(block, kObjectTag); }
};

template <uint32_t Tag>
struct PoolDeleter {
    template <typename T>
    void operator()(T* object) const
    {
        if constexpr (std::has_virtual_destructor_v<T>) {
            static_assert(std::is_base_of_v<PoolObject, T> && Tag == kObjectTag);
            delete object;
        } else {
            object->~T();
            ExFreePoolWithTag(object, Tag);
        }
    }
};

template <typename T, uint32_t Tag = kObjectTag>
using PoolPtr = std::unique_ptr<T, PoolDeleter<Tag>>;

// Null when the pool has no room.
template <typename T, uint32_t Tag = kObjectTag, typename... Args>
PoolPtr<T, Tag> MakePool(Args&&... arguments)
{
    void* const block = ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(T), Tag);
    return PoolPtr<T, Tag>(block != nullptr ? ::new (block) T(std::forward<Args>(arguments)...) : nullptr);
}

// A zero-filled block whose size is known only at run time: an array (T is U[]), or a record that
// ends in one. The size must not be 0.
template <typename T, uint32_t Tag = kObjectTag>
PoolPtr<T, Tag> MakePoolBlock(size_t bytes)
{
    using Element = std::remove_extent_t<T>;
    static_assert(std::is_trivially_copyable_v<Element>);
    return PoolPtr<T, Tag>(static_cast<Element*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, Tag)));
}
