// Locks, and scopes that hold them or let go of them.
#pragma once

#include "platform/framework.h"

// May be taken at any level up to dispatch level.
class CSpinLock {
public:
    CSpinLock() { KeInitializeSpinLock(&m_Lock); }

    CSpinLock(const CSpinLock&) = delete;
    CSpinLock& operator=(const CSpinLock&) = delete;

    void Acquire()
    {
        KIRQL irql = KeGetCurrentIrql();
        if (irql == DISPATCH_LEVEL) {
            KeAcquireSpinLockAtDpcLevel(&m_Lock);
        } else {
            KeAcquireSpinLock(&m_Lock, &irql);
        }
        m_HolderIrql = irql;
    }

    void Release()
    {
        if (m_HolderIrql == DISPATCH_LEVEL) {
            KeReleaseSpinLockFromDpcLevel(&m_Lock);
        } else {
            KeReleaseSpinLock(&m_Lock, m_HolderIrql);
        }
    }

private:
    KSPIN_LOCK m_Lock;
    KIRQL m_HolderIrql = PASSIVE_LEVEL;
};

// For passive level; its holder may block. It goes with its parent object.
class CWaitLock {
public:
    NTSTATUS Create(WDFOBJECT parent)
    {
        const WDF_OBJECT_ATTRIBUTES attributes{.ParentObject = parent};
        return WdfWaitLockCreate(&attributes, &m_Lock);
    }

    void Acquire() { WdfWaitLockAcquire(m_Lock, nullptr); }
    void Release() { WdfWaitLockRelease(m_Lock); }

private:
    WDFWAITLOCK m_Lock = nullptr;
};

template <typename Lock>
class [[nodiscard]] ScopedLock {
public:
    explicit ScopedLock(Lock& lock) : m_Lock(lock) { m_Lock.Acquire(); }
    ~ScopedLock() { m_Lock.Release(); }

    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lock& m_Lock;
};

// Lets go of a lock that the caller holds. What the lock guards may have changed afterwards.
template <typename Lock>
class [[nodiscard]] ScopedUnlock {
public:
    explicit ScopedUnlock(Lock& lock) : m_Lock(lock) { m_Lock.Release(); }
    ~ScopedUnlock() { m_Lock.Acquire(); }

    ScopedUnlock(const ScopedUnlock&) = delete;
    ScopedUnlock& operator=(const ScopedUnlock&) = delete;

private:
    Lock& m_Lock;
};
