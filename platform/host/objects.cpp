// The object table, and the simple objects: driver, memory, work item and wait lock.
#include "host/internal/objects.h"

#include <cstring>
#include <utility>

#include "host/internal/kernel.h"

namespace host::internal {
namespace {

// In the kernel's half of the address space, so that following a handle faults.
constexpr uintptr_t kFirstHandle = 0xFFFF'A000'0000'0000;
// The low four bits of a handle hold its kind, so there is room for 16 kinds. The third object
// made, if it is a memory object (kind 6), gets 0xFFFF'A000'0000'0000 + 3 * 16 + 6, which ends in
// 0x36.
constexpr uintptr_t kHandlesPerSerial = 16;

// Indexed by ObjectKind, so the order must match the enum. Get also takes the array's size as the
// number of valid kinds.
constexpr const char* kKindNames[] = {"driver",        "device init",  "device",     "queue",     "request",  "file",
                                      "memory object", "registry key", "I/O target", "work item", "wait lock"};

// The framework does not clear a memory object, and the driver must not count on it.
constexpr uint8_t kUninitialisedByte = 0xA5;
constexpr uint32_t kFrameworkTag = 0x72447846; // "FxDr"

uintptr_t KindOf(WDFOBJECT handle)
{
    return reinterpret_cast<uintptr_t>(handle) % kHandlesPerSerial;
}

// The index is not checked here, so the handle must have passed a lookup or the range test in Get.
const char* KindName(WDFOBJECT handle)
{
    return kKindNames[KindOf(handle)];
}

// Types are told apart by the address of their type info, not by name or size. The result is null
// if the object has no context of that type.
void* FindContext(const Object& object, const WDF_OBJECT_CONTEXT_TYPE_INFO* type)
{
    for (const Object::Context& context : object.contexts) {
        if (context.type == type) {
            return context.memory.get();
        }
    }
    return nullptr;
}

void CleanUp(Object& object)
{
    // The list is emptied before the first callback runs, so no callback runs twice and one that
    // registers another does not disturb this loop. The object is still in the table, so its
    // handle works inside the callback.
    for (EVT_WDF_OBJECT_CONTEXT_CLEANUP* cleanup : std::exchange(object.cleanups, {})) {
        CallDriver("EvtCleanupCallback", cleanup, object.handle);
    }
}

// Owns its pool block from construction on and gives it back under the tag it was allocated with.
// Since the driver must delete it, Free reports a block that is still there when its parent goes.
struct PoolMemory : Object {
    static constexpr ObjectKind kKind = ObjectKind::Memory;

    PoolMemory(void* poolBlock, uint32_t poolTag) : block(poolBlock), tag(poolTag) {}
    ~PoolMemory() override { TheKernel().pool.Free(block, tag); }
    bool DriverMayDelete() const override { return true; }
    bool DriverMustDelete() const override { return true; }

    void* const block;
    const uint32_t tag;
};

struct WorkItemObject : Object {
    static constexpr ObjectKind kKind = ObjectKind::WorkItem;

    // The handle is read when the routine runs, not when the job is built, because Adopt assigns
    // it after the constructor. Capturing this is sound since the table holds the object by
    // pointer and it cannot be copied.
    explicit WorkItemObject(EVT_WDF_WORKITEM* routine)
        : job("a work item of the driver", TaskKind::Background, [this, routine] { routine(As<WDFWORKITEM>()); })
    {
    }

    void Quiesce() override
    {
        RequirePassive("a work item's deletion");
        // Waits for the routine before the tree's cleanup callbacks run, so that it does not meet
        // contexts that are already cleaned up.
        job.Flush();
    }
    bool DriverMayDelete() const override { return true; }

    Job job;
};

struct WaitLockObject : Object {
    static constexpr ObjectKind kKind = ObjectKind::WaitLock;

    ~WaitLockObject() override
    {
        // Runs when Free drops the object from the table, after the cleanup callbacks, so a
        // callback may still release the lock.
        if (lock.holder != nullptr) {
            Fail(lock.name + " is deleted while it is held");
        }
    }
    bool DriverMayDelete() const override { return true; }

    // A reference into the kernel's deque of locks, where adding further locks does not move this
    // one. Other locks may point to it in their takenUnder lists.
    Lock& lock = NewLock("wait lock");
};

} // namespace

ObjectTable& Objects()
{
    return TheKernel().objects;
}

// Gives the object its handle, contexts and place in the tree, and then hands it to the table. A
// null parent makes it a root. The caller's reference stays valid because just the owning pointer
// moves.
void ObjectTable::Adopt(std::unique_ptr<Object> object, ObjectKind kind, Object* parent,
                        const WDF_OBJECT_ATTRIBUTES* attributes)
{
    const uintptr_t number = kFirstHandle + ++m_serial * kHandlesPerSerial + static_cast<uintptr_t>(kind);
    auto* const handle = reinterpret_cast<WDFOBJECT>(number); // NOLINT(performance-no-int-to-ptr)
    object->handle = handle;
    if (attributes != nullptr) {
        AddContext(*object, *attributes);
        if (attributes->ParentObject != nullptr) {
            // The named parent must be alive, as Get fails on a stale handle. It may be of any
            // kind.
            parent = &Get(attributes->ParentObject, "ParentObject");
        }
    }
    if (parent != nullptr) {
        object->parent = parent;
        // The handle in the parent's list and the entry in the table must come and go together:
        // Free follows each listed handle without a null check.
        parent->children.push_back(handle);
    }
    m_objects.emplace(handle, std::move(object));
    ++m_statistics.objects;
}

Object* ObjectTable::Find(WDFOBJECT handle) const
{
    const auto found = m_objects.find(handle);
    return found != m_objects.end() ? found->second.get() : nullptr;
}

Object& ObjectTable::Get(WDFOBJECT handle, const char* call) const
{
    if (Object* const object = Find(handle)) {
        return *object;
    }
    // Unsigned arithmetic also catches handles below the first one. Null wraps round to
    // 0x6000'0000'0000, which divided by 16 is far above any serial given out, so it is reported
    // as no handle and not as a stale one.
    const uintptr_t serial = (reinterpret_cast<uintptr_t>(handle) - kFirstHandle) / kHandlesPerSerial;
    if (serial > m_serial || KindOf(handle) >= std::size(kKindNames)) {
        Fail(Format("%s is given %p, which is no handle", call, handle));
    }
    if (KindOf(handle) == static_cast<uintptr_t>(ObjectKind::Request)) {
        Fail(Format("%s is given a request that is already completed", call));
    }
    Fail(Format("%s is given the stale handle of a %s", call, KindName(handle)));
}

// Liveness is checked before the kind, so a stale handle of the wrong kind is reported as stale.
// Enter depends on the kind check for its downcast.
Object& ObjectTable::Get(WDFOBJECT handle, ObjectKind kind, const char* call) const
{
    Object& object = Get(handle, call);
    if (KindOf(handle) != static_cast<uintptr_t>(kind)) {
        Fail(Format("%s is given a %s for a %s", call, KindName(handle), kKindNames[static_cast<size_t>(kind)]));
    }
    return object;
}

void* ObjectTable::AddContext(Object& object, const WDF_OBJECT_ATTRIBUTES& attributes)
{
    // The callback is registered even if the attributes name no context type; the result is then
    // null.
    if (attributes.EvtCleanupCallback != nullptr) {
        object.cleanups.push_back(attributes.EvtCleanupCallback);
    }
    const WDF_OBJECT_CONTEXT_TYPE_INFO* const type = attributes.ContextTypeInfo;
    if (type == nullptr) {
        return nullptr;
    }
    m_statistics.contextBytes += type->ContextSize;
    // The memory starts zeroed. Each context has a block of its own, so pointers the driver keeps
    // stay valid when the vector grows. The type info must outlive the object, as Free reads its
    // size again.
    object.contexts.push_back({type, std::make_unique<std::byte[]>(type->ContextSize)});
    return object.contexts.back().memory.get();
}

void ObjectTable::Delete(Object& object)
{
    // Set before any driver code runs, so a cleanup callback that deletes the same object again is
    // caught.
    if (std::exchange(object.beingDeleted, true)) {
        Fail(Format("a %s is deleted twice", KindName(object.handle)));
    }
    // The whole tree falls quiet before the first cleanup callback, so a work item in one branch
    // cannot run while another branch is being cleaned up.
    ChildrenFirst(object, [](Object& member) { member.Quiesce(); });
    ChildrenFirst(object, CleanUp);
    Free(object);
}

// The action may block or call the driver, and the tree may change meanwhile.
void ObjectTable::ChildrenFirst(Object& object, void (*action)(Object&))
{
    // Walks a copy, newest child first: with children A and then B, the order is B, A, parent. The
    // copy holds handles and not pointers, so a child deleted meanwhile is simply not found.
    for (WDFOBJECT handle : std::vector(object.children.rbegin(), object.children.rend())) {
        if (Object* const child = Find(handle)) {
            ChildrenFirst(*child, action);
        }
    }
    action(object);
}

// Frees the subtree from the leaves up. The reference is dead once this returns.
void ObjectTable::Free(Object& object)
{
    while (!object.children.empty()) {
        Object& child = *Find(object.children.back());
        // Nothing may be left below the driver, whatever its kind. Below other parents this holds
        // for kinds that the driver must delete: a wait lock may go with its device, a memory
        // object may not.
        if (&object == driver || child.DriverMustDelete()) {
            Fail(Format("a %s is left when its %s is deleted", KindName(child.handle), KindName(object.handle)));
        }
        Free(child);
    }
    if (object.parent != nullptr) {
        // The loop above ends because each child takes itself out of its parent's list here.
        std::erase(object.parent->children, object.handle);
    }
    if (&object == driver) {
        // Lets WdfDriverCreate succeed again after an unload.
        driver = nullptr;
    }
    for (const Object::Context& context : object.contexts) {
        m_statistics.contextBytes -= context.type->ContextSize;
    }
    --m_statistics.objects;

    // Out of the table first, since its destructor may block and let others look there.
    const auto entry = m_objects.extract(object.handle);
}

} // namespace host::internal

using namespace host::internal;

void* WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* type)
{
    EnterCall();
    return FindContext(Objects().Get(object, __func__), type);
}

// A context of the same type that exists already is handed back along with
// STATUS_OBJECT_NAME_EXISTS, and the new cleanup callback is then not registered. A ParentObject
// in the attributes has no effect here.
NTSTATUS WdfObjectAllocateContext(WDFOBJECT object, const WDF_OBJECT_ATTRIBUTES* attributes, void** context)
{
    EnterCall();
    Object& target = Objects().Get(object, __func__);
    *context = FindContext(target, attributes->ContextTypeInfo);
    if (*context != nullptr) {
        return STATUS_OBJECT_NAME_EXISTS;
    }
    if (CallFails(__func__)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *context = Objects().AddContext(target, *attributes);
    return STATUS_SUCCESS;
}

void WdfObjectDelete(WDFOBJECT object)
{
    EnterCall();
    Object& target = Objects().Get(object, __func__);
    if (!target.DriverMayDelete()) {
        host::Fail(host::Format("WdfObjectDelete is given a %s that is not the driver's to delete", KindName(object)));
    }
    Objects().Delete(target);
}

NTSTATUS WdfDriverCreate(DRIVER_OBJECT* /*driverObject*/, const UNICODE_STRING* /*registryPath*/,
                         const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_DRIVER_CONFIG* config, WDFDRIVER* driver)
{
    EnterPassiveCall(__func__);
    if (Objects().driver != nullptr) {
        host::Fail("WdfDriverCreate is called twice");
    }
    if (CallFails(__func__)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The driver object is a root. Memory objects and wait locks that name no parent are placed
    // below it through Objects().driver.
    auto& object = Objects().Create<DriverObject>(nullptr, attributes);
    // The configuration is copied, so the caller's structure need not outlive the call.
    object.config = *config;
    Objects().driver = &object;
    if (driver != nullptr) {
        *driver = object.As<WDFDRIVER>();
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCreate(const WDF_OBJECT_ATTRIBUTES* attributes, POOL_TYPE /*poolType*/, uint32_t tag, size_t bytes,
                         WDFMEMORY* memory, void** buffer)
{
    EnterCall();
    *memory = nullptr;
    if (bytes == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // A tag of 0 is replaced before the allocation, so that the block is freed under the same tag.
    const uint32_t poolTag = tag != 0 ? tag : kFrameworkTag;
    void* const block = CallFails(__func__) ? nullptr : TheKernel().pool.Allocate(bytes, poolTag);
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(block, kUninitialisedByte, bytes);
    *memory = Objects().Create<PoolMemory>(Objects().driver, attributes, block, poolTag).As<WDFMEMORY>();
    if (buffer != nullptr) {
        *buffer = block;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfWorkItemCreate(const WDF_WORKITEM_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes,
                           WDFWORKITEM* workItem)
{
    // The parent has to be given and has to be a device. Absent attributes become a null handle,
    // which Get reports.
    Object& device = Objects().Get(attributes != nullptr ? attributes->ParentObject : nullptr, ObjectKind::Device,
                                   "WdfWorkItemCreate, for its parent,");
    EnterCall();
    *workItem = nullptr;
    if (CallFails(__func__)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *workItem = Objects().Create<WorkItemObject>(&device, attributes, config->EvtWorkItemFunc).As<WDFWORKITEM>();
    return STATUS_SUCCESS;
}

void WdfWorkItemEnqueue(WDFWORKITEM workItem)
{
    Enter<WorkItemObject>(workItem, __func__).job.Enqueue();
    // Others may run here, so the work item can start before the call returns to the driver.
    EnterCall();
}

void WdfWorkItemFlush(WDFWORKITEM workItem)
{
    EnterPassive<WorkItemObject>(workItem, __func__).job.Flush();
}

NTSTATUS WdfWaitLockCreate(const WDF_OBJECT_ATTRIBUTES* attributes, WDFWAITLOCK* lock)
{
    EnterCall();
    *lock = nullptr;
    if (CallFails(__func__)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *lock = Objects().Create<WaitLockObject>(Objects().driver, attributes).As<WDFWAITLOCK>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK lock, const int64_t* timeout)
{
    // A timeout of exactly 0 is a mere attempt and is allowed at a raised level. A null timeout or
    // any other value may block and needs passive level.
    if (timeout == nullptr || *timeout != 0) {
        RequirePassive(__func__);
    }
    Lock& state = Enter<WaitLockObject>(lock, __func__).lock;
    return Acquire(state, DeadlineOf(timeout)) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

void WdfWaitLockRelease(WDFWAITLOCK lock)
{
    Release(Enter<WaitLockObject>(lock, __func__).lock);
    // Gives a waiter the chance to take the lock before the releasing thread goes on.
    EnterCall();
}
