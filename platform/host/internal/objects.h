// The framework's objects: their handles, their contexts and their tree.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "host/internal/checks.h"
#include "host/system.h"
#include "platform/framework.h"

namespace host::internal {

enum class ObjectKind : uint8_t {
    Driver,
    DeviceInit,
    Device,
    Queue,
    Request,
    File,
    Memory,
    Key,
    IoTarget,
    WorkItem,
    WaitLock,
};

struct Object {
    struct Context {
        const WDF_OBJECT_CONTEXT_TYPE_INFO* type;
        std::unique_ptr<std::byte[]> memory;
    };

    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    // Before any cleanup callback of the tree that is being deleted.
    virtual void Quiesce() {}

    virtual bool DriverMayDelete() const { return false; }

    // Whether it is a leak when only the deletion of its parent takes it away.
    virtual bool DriverMustDelete() const { return false; }

    template <class Handle>
    Handle As() const
    {
        return static_cast<Handle>(handle);
    }

    WDFOBJECT handle = nullptr;
    Object* parent = nullptr;
    std::vector<WDFOBJECT> children;
    std::vector<Context> contexts;
    std::vector<EVT_WDF_OBJECT_CONTEXT_CLEANUP*> cleanups;
    bool beingDeleted = false;
};

struct DriverObject : Object {
    static constexpr ObjectKind kKind = ObjectKind::Driver;

    WDF_DRIVER_CONFIG config;
};

// A handle is a serial number with its kind, not an address. None is used twice, so a stale one is
// always known for what it is.
class ObjectTable {
public:
    explicit ObjectTable(Statistics& statistics) : m_statistics(statistics) {}

    // A parent named in the attributes overrides the default one.
    template <class T, class... Arguments>
    T& Create(Object* defaultParent, const WDF_OBJECT_ATTRIBUTES* attributes, Arguments&&... arguments)
    {
        auto object = std::make_unique<T>(std::forward<Arguments>(arguments)...);
        T& result = *object;
        Adopt(std::move(object), T::kKind, defaultParent, attributes);
        return result;
    }

    Object& Get(WDFOBJECT handle, const char* call) const;
    Object& Get(WDFOBJECT handle, ObjectKind kind, const char* call) const;
    Object* Find(WDFOBJECT handle) const;

    void* AddContext(Object& object, const WDF_OBJECT_ATTRIBUTES& attributes);

    // The whole tree below is cleaned up, children first, before any of it is freed.
    void Delete(Object& object);

    DriverObject* driver = nullptr;

private:
    void Adopt(std::unique_ptr<Object> object, ObjectKind kind, Object* parent,
               const WDF_OBJECT_ATTRIBUTES* attributes);
    void ChildrenFirst(Object& object, void (*action)(Object&));
    void Free(Object& object);

    Statistics& m_statistics;
    std::unordered_map<WDFOBJECT, std::unique_ptr<Object>> m_objects;
    uintptr_t m_serial = 0;
};

ObjectTable& Objects();

// Begins a platform call on a handle.
template <class T>
T& Enter(WDFOBJECT handle, const char* call)
{
    EnterCall();
    return static_cast<T&>(Objects().Get(handle, T::kKind, call));
}

template <class T>
T& EnterPassive(WDFOBJECT handle, const char* call)
{
    RequirePassive(call);
    return Enter<T>(handle, call);
}

// Characters beyond ASCII become question marks.
std::string Narrow(std::u16string_view text);
std::string Narrow(const UNICODE_STRING& text);

} // namespace host::internal
