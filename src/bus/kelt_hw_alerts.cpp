// The peripherals' comings, goings and alerts. The interrupt service only records them in the link's
// status ring; the interrupt work item acts on them, and calls the class drivers.
#include "kelt_dmahelper.h"
#include "kelt_hw.h"

namespace {

// A device number's nibble in the state-change words.
constexpr uint32_t kNibbleBits = 4;
constexpr Field kNibbleStatus{2, 1};
constexpr Field kNibbleChanged{0, 0};

// Where the data ports' pending bits lie in the three SCP_IntStat registers, taken as one value.
constexpr uint8_t kPendingBitOfPort[kDataPorts] = {3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19};

// Far longer than a power-up needs to collect its bank switches.
constexpr PollTime kDeferredBankSwitchWait{.LimitUs = 1000 * kMicrosecondsPerMillisecond, .DelayUs = 0};
constexpr uint32_t kDeferredBankSwitchPollUs = 100;

constexpr PollTries kPowerSettleWait{.Tries = 100, .DelayUs = 100};

// Far more than the manager's PINGs take to see a change.
constexpr uint64_t kAlertEndSeenFrames = 8;

// Keeps the controller from idling, so that a request sent in the meantime is served.
class CIdleHold {
public:
    explicit CIdleHold(KELT_DEVICE_CONTEXT& controller)
        : m_Controller(controller), m_Status(WdfDeviceStopIdle(controller.WdfDevice, false))
    {
    }

    ~CIdleHold()
    {
        if (NT_SUCCESS(m_Status)) {
            WdfDeviceResumeIdle(m_Controller.WdfDevice);
        }
    }

    CIdleHold(const CIdleHold&) = delete;
    CIdleHold& operator=(const CIdleHold&) = delete;

    // On the way down a request would wait for power, while the power-down waits for its sender.
    bool CameInTime() const
    {
        if (m_Status != STATUS_PENDING) {
            return m_Status == STATUS_SUCCESS;
        }

        // Up but not in D0, the controller has either just come or is about to go. A moment tells which.
        PowerPhase phase = PowerPhase::Down;
        const bool settled = PollUntil(kPowerSettleWait, [&] {
            phase = m_Controller.Power;
            return phase != PowerPhase::Up || CIdleHold(m_Controller).m_Status == STATUS_SUCCESS;
        });
        return settled && phase != PowerPhase::Down;
    }

private:
    KELT_DEVICE_CONTEXT& m_Controller;
    const NTSTATUS m_Status;
};

// The class driver may send requests, so the controller lock is let go for the call. The callback and
// its arguments are copies made under the lock, and the child's removal waits for the call to end.
template <typename Callback, typename... Args>
NTSTATUS CallClassDriver(KELT_CHILD_DEVICE_CONTEXT& child, Callback* callback, Args... arguments)
{
    child.CallsUnderWay.Begin();
    const ScopeExit end([&] { child.CallsUnderWay.End(); });
    const ScopedUnlock unlock(child.pKeltDevCtx->ControllerLock);
    return callback(arguments...);
}

void DeliverInterrupts(KELT_CHILD_DEVICE_CONTEXT& child, KELT_PERIPHERAL_INTERRUPTS* interrupts, bool linkIsUp)
{
    if (linkIsUp) {
        const CIdleHold hold(*child.pKeltDevCtx);
        if (hold.CameInTime()) {
            KELT_DEBUG("[SW%d][Dev%02d]Calling MFD Intr Handler", child.LinkId, child.DeviceNumber);
            CallClassDriver(child, child.InterruptCallback, child.InterruptContext, interrupts, interrupts->Size);
            return;
        }
    }
    KELT_WARN("[SW%d][Dev%02d]Interrupts disabled - skip MFD Intr Handler to avoid power deadlock", child.LinkId,
              child.DeviceNumber);
}

// Only a peripheral that was away has lost anything and needs bringing back.
void NoteAttached(KELT_CHILD_DEVICE_CONTEXT& child, KELT_PERIPHERAL_STATUS_RECORD& record)
{
    const KELT_PERIPHERAL_STATE before = child.PeripheralState.exchange(PeripheralState_Attached);
    if (before == PeripheralState_NotAttached) {
        record.Mark(child.DeviceNumber, PeripheralState_Attached);
    }
    if (before != PeripheralState_Attached) {
        KELT_DEBUG("[SW%d][Dev%02d]New Status is DeviceAttachedOK", child.LinkId, child.DeviceNumber);
    }
}

void NoteAlert(KELT_CHILD_DEVICE_CONTEXT& child, KELT_PERIPHERAL_STATUS_RECORD& record)
{
    child.PeripheralState = PeripheralState_Alert;
    record.Mark(child.DeviceNumber, PeripheralState_Alert);
    KELT_DEBUG("[SW%d][Dev%02d]New Status is DeviceAlert", child.LinkId, child.DeviceNumber);
}

void NoteDetached(KELT_CHILD_DEVICE_CONTEXT& child)
{
    child.PeripheralState = PeripheralState_NotAttached;
    KELT_INFO("[SW%d][Dev%02d]New Status is DeviceNotAttached.Device become Inactive", child.LinkId,
              child.DeviceNumber);
}

void NoteStateChange(KELT_CHILD_DEVICE_CONTEXT& child, uint32_t reported, KELT_PERIPHERAL_STATUS_RECORD& record)
{
    if (reported == PeripheralState_Attached) {
        NoteAttached(child, record);
    } else if (reported == PeripheralState_Alert && child.PeripheralState != PeripheralState_Alert) {
        NoteAlert(child, record);
    } else if (reported == PeripheralState_NotAttached && child.PeripheralState != PeripheralState_NotAttached) {
        NoteDetached(child);
        record.Mark(child.DeviceNumber, PeripheralState_NotAttached);
    }
}

void LogStatusRingFull(uint32_t link)
{
    KELT_ERROR("[SW%d]No Intr buffers available for processing!!", link);
}

} // namespace

CKeltHw::StatusLook::StatusLook(CKeltHw& link) : m_Link(link)
{
    m_Link.m_RingLock.Acquire();
}

CKeltHw::StatusLook::~StatusLook()
{
    const RingNews news = std::exchange(m_Link.m_RingNews, {});
    m_Link.m_RingLock.Release();

    if (news.Dropped) {
        LogStatusRingFull(m_Link.m_LinkId);
    }
    if (news.AlreadyRunning) {
        KELT_DEBUG("[SW%d]InterruptWI is already running", m_Link.m_LinkId);
    }
    if (news.Enqueue) {
        WdfWorkItemEnqueue(m_Link.Kelt_GetIntrWorkItem());
    }
}

// Under a look: the work item is enqueued once the lock is let go, unless it is queued already.
void CKeltHw::NoteStatusWork()
{
    (std::exchange(m_IntrWorkItemQueued, true) ? m_RingNews.AlreadyRunning : m_RingNews.Enqueue) = true;
}

void CKeltHw::LookAtBusLater()
{
    m_BusLookOwed = true;
    NoteStatusWork();
}

// Under a look. By edge, what a service leaves pending raises nothing further, so the work item takes it
// at passive level, under the same look as the service.
void CKeltHw::ServeInterruptsLater()
{
    m_InterruptsOwed = true;
    NoteStatusWork();
}

// Under a look. The record is queued when its builder returns true. A builder records what it reports in
// the children's states, so one that would find the ring full is not called: the states then still tell
// the look at the bus, once the ring has drained, what nobody has been told.
template <typename Build>
NTSTATUS CKeltHw::AppendStatusRecord(Build build)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_INTR_WORKER_ITEM_CONTEXT* const context = Kelt_GetIntrWorkItemContext(Kelt_GetIntrWorkItem());
    KELT_REQUIRE(status, context, "pIntrWorkItemContext", STATUS_UNSUCCESSFUL);

    if (context->IsFull()) {
        m_StatusRecordsDropped = m_RingNews.Dropped = true;
        return status;
    }
    KELT_PERIPHERAL_STATUS_RECORD record{};
    if (build(record)) {
        context->Append(record);
        NoteStatusWork();
    }
    return status;
}

// For a record that is built from what the link already knows, or from a look that its builder takes.
template <typename Build>
NTSTATUS CKeltHw::QueueStatusRecord(Build build)
{
    const StatusLook look(*this);
    return AppendStatusRecord(build);
}

NTSTATUS CKeltHw::Kelt_ProcessStateChangeStatusInterrupts(uint32_t status0To7, uint32_t status8To11)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const uint64_t nibbles = uint64_t{status8To11} << 32 | status0To7;
    if (nibbles == 0) {
        return status;
    }

    status = AppendStatusRecord([&](KELT_PERIPHERAL_STATUS_RECORD& record) {
        bool anyChanged = false;
        for (uint8_t device = kUnnumberedDevice; device <= kLastDevice; ++device) {
            const uint64_t nibble = nibbles >> kNibbleBits * device;
            if (kNibbleChanged.Get(nibble) == 0) {
                continue;
            }
            anyChanged = true;
            if (KELT_CHILD_DEVICE_CONTEXT* const child = ReportedChild(device)) {
                NoteStateChange(*child, kNibbleStatus.Get(nibble), record);
            } else if (device == kUnnumberedDevice && ShowsNewcomer(kNibbleStatus.Get(nibble))) {
                // Whoever waits there may have asked in a request that was served before the manager showed
                // it, and whose look found nobody; or it came with no request at all. The work item that this
                // record starts looks at the bus once the records before it are served, so that one who is
                // being numbered already is not enumerated again.
                m_BusLookOwed = true;
            }
        }
        return anyChanged;
    });
    return status;
}

NTSTATUS CKeltHw::Kelt_CheckAndProcessPeripheralConnections(uint64_t pingStatus)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    status = AppendStatusRecord([&](KELT_PERIPHERAL_STATUS_RECORD& record) {
        NoteUnnumberedPingStatus(PingStatusOf(pingStatus, kUnnumberedDevice), record);
        for (uint8_t device = kFirstDevice; device <= kLastDevice; ++device) {
            NotePingStatus(device, PingStatusOf(pingStatus, device), record);
        }
        return record.HasChanges();
    });
    return status;
}

// A peripheral that joins a running bus asks for its number with an alert, also where others wait with it.
void CKeltHw::NoteUnnumberedPingStatus(uint32_t reported, KELT_PERIPHERAL_STATUS_RECORD& record) const
{
    if (!ShowsUnnumbered(reported)) {
        KELT_INFO("[SW%d][Dev%02d]No new device is discovered", m_LinkId, kUnnumberedDevice);
    } else if (ShowsNewcomer(reported)) {
        record.Mark(kUnnumberedDevice, PeripheralState_Attached);
        KELT_DEBUG("[SW%d][Dev%02d]New Status is DeviceAttachedOK(with Alert)", m_LinkId, kUnnumberedDevice);
    }
}

void CKeltHw::NotePingStatus(uint8_t device, uint32_t reported, KELT_PERIPHERAL_STATUS_RECORD& record) const
{
    KELT_CHILD_DEVICE_CONTEXT* const child = ReportedChild(device);
    const KELT_PERIPHERAL_STATE state = child != nullptr ? child->PeripheralState.load() : PeripheralState_NotAttached;
    const bool isExpected = device <= LinkInfo().ChildDeviceCount;

    switch (reported) {
    case PeripheralState_NotAttached:
        // A power-down leaves a state in doubt only until the bus reports it, and absence is a report:
        // a peripheral that left while its link was down is then served like any other when it returns.
        if (state != PeripheralState_NotAttached) {
            NoteDetached(*child);
        } else if (isExpected) {
            KELT_ERROR("[SW%d][Dev%02d]is NOT found or already Inactive", m_LinkId, device);
        }
        break;
    case PeripheralState_Attached:
        if (child != nullptr) {
            NoteAttached(*child, record);
        }
        break;
    case PeripheralState_Alert:
        if (state == PeripheralState_Attached) {
            NoteAlert(*child, record);
        } else if (state == PeripheralState_Alert) {
            KELT_WARN("[SW%d][Dev%02d]New Status is already DeviceAlert.Skipping new alert", m_LinkId, device);
        } else if (isExpected) {
            KELT_ERROR("[SW%d][Dev%02d]is NOT found or Inactive", m_LinkId, device);
        }
        break;
    default:
        break;
    }
}

// Queues the alerts that are known and that no record carries. One that a record carries is delivered by
// it, and again for as long as it lasts: a second record would tell the class driver of it twice.
NTSTATUS CKeltHw::Kelt_ProcessPeripheralAlert(uint8_t device)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const uint8_t first = device == kAllDevices ? kFirstDevice : device;
    const uint8_t last = device == kAllDevices ? LinkInfo().ChildDeviceCount.load() : device;
    status = QueueStatusRecord([&](KELT_PERIPHERAL_STATUS_RECORD& record) {
        for (uint8_t number = first; number <= last; ++number) {
            KELT_CHILD_DEVICE_CONTEXT* const child = Child(number);
            if (child != nullptr && child->PeripheralState == PeripheralState_Alert && !IsAlertInHand(number)) {
                NoteAlert(*child, record);
            }
        }
        return record.HasChanges();
    });
    return status;
}

// Under a look. From the append of its record until the work item has served it, and queued it again if
// it lasts.
bool CKeltHw::IsAlertInHand(uint8_t device)
{
    const KELT_INTR_WORKER_ITEM_CONTEXT* const context = Kelt_GetIntrWorkItemContext(Kelt_GetIntrWorkItem());
    return HasBit(m_AlertsInService, device) || (context != nullptr && context->CarriesAlertOf(device));
}

// A power-down can come between a peripheral's numbering and the status change that would bring it up.
void CKeltHw::QueueMissedAttachments()
{
    QueueStatusRecord([this](KELT_PERIPHERAL_STATUS_RECORD& record) {
        for (uint8_t device = kFirstDevice; device <= kLastDevice; ++device) {
            if (HasBit(m_UninitializedDevices, device) && Child(device)->IsAttached()) {
                record.Mark(device, PeripheralState_Attached);
            }
        }
        return record.HasChanges();
    });
}

// The status change of a new number comes while its holder is in doubt, and raises nothing. So once the
// holder is confirmed the bus is asked, and a change that comes after that finds the child attached.
// One that answers as device 0 has lost all that it held, whatever was last known of it.
void CKeltHw::QueueFirstAttachment(uint8_t device)
{
    QueueStatusRecord([this, device](KELT_PERIPHERAL_STATUS_RECORD& record) {
        KELT_CHILD_DEVICE_CONTEXT& child = *Child(device);
        child.PeripheralState = PeripheralState_NotAttached;
        m_NumberInDoubt = kUnnumberedDevice;
        if (IsPresent(PingStatusOf(Ping(), device))) {
            NoteAttached(child, record);
        }
        return record.HasChanges();
    });
}

// Whatever came since the bus was last looked at has raised nothing: its change was acknowledged with the
// others, and a peripheral request that is latched by its edge came while it was masked. So the bus is
// looked at once more, when all that comes later is heard.
void CKeltHw::UnmaskPeripheralChanges()
{
    Kelt_HwEnablePeripheralChangeStatusMask();
    LookAtBus();
}

// Queues what a PING shows and no record carries: alerts, attachments, and whoever waits on device 0.
void CKeltHw::LookAtBus()
{
    const StatusLook look(*this);
    Kelt_CheckAndProcessPeripheralConnections(Ping());
}

NTSTATUS CKeltHw::Kelt_PeripheralMaskSdcaInterrupts(uint8_t device, const KELT_PERIPHERAL_INTERRUPT_MASK* mask)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    status = Kelt_PeripheralWriteRegister(device, SCP_IntMask1, static_cast<uint8_t>(mask->ScpMask));
    if (!NT_SUCCESS(status)) {
        KELT_ERROR("PCP Mask Register write is failed");
        return status;
    }

    // A peripheral does not answer for the ports that it lacks, so these writes do not count.
    for (uint32_t port = 0; port < kDataPorts; ++port) {
        const uint8_t portMask = mask->DpMask[port];
        KELT_DEBUG("Kelt_SDCAIoctlMaskInterrupts::DPInterrupt:0x%02X", portMask);
        Kelt_PeripheralWriteRegister(device, OfPort(DPn_IntMask, port), portMask);
    }

    // An alert that found no callback raises no second interrupt.
    const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    if (child != nullptr && child->PeripheralState == PeripheralState_Alert) {
        status = Kelt_ProcessPeripheralAlert(device);
    }
    return status;
}

void CKeltHw::Kelt_SetBufferNotificationEvent(uint32_t id, KELT_DMA_DIRECTION direction)
{
    KELT_TRACE_FUNCTION();

    if (!m_pKeltDevCtx->pDmaHelper->SignalBufferNotification(m_LinkId, id, direction)) {
        KELT_ERROR("[SW%d]Audio Buffer Interrupt is received but no DMA Descriptor found", m_LinkId);
    }
}

void CKeltHw::Kelt_EvtPeripheralInterruptWorkItem(WDFWORKITEM workItem)
{
    KELT_TRACE_FUNCTION();

    KELT_INTR_WORKER_ITEM_CONTEXT* const context = Kelt_GetIntrWorkItemContext(workItem);
    if (context == nullptr) {
        KELT_ERROR("[SW]Intr WorkItem Context is NOT available");
        return;
    }
    CKeltHw* const link = context->Link();
    if (link == nullptr) {
        return;
    }

    // The controller does not idle while there are records to serve. One that is already on its way
    // down comes back up: the records that it discards may be alerts raised before the clock stopped,
    // which need not wake it, and its resume finds them again.
    const CIdleHold hold(*context->pKeltDevCtx);

    // Requests and power sequences get their turn between two records.
    for (;;) {
        const ScopedLock lock(context->pKeltDevCtx->ControllerLock);
        KELT_PERIPHERAL_STATUS_RECORD record{};
        const StatusWork work = link->TakeStatusWork(*context, &record);
        switch (work) {
        case StatusWork::Serve:
            link->ServeStatusRecord(*context, record);
            break;
        case StatusWork::ServeInterrupts:
            link->ServeLeftInterrupts();
            break;
        case StatusWork::LookAtBusAfterDrop:
        case StatusWork::LookAtBus:
            link->LookAtBusAgain(work == StatusWork::LookAtBusAfterDrop);
            break;
        case StatusWork::Finish:
            return;
        }
    }
}

// On Finish, the next producer enqueues the work item again. The controller lock keeps a power-up from
// queueing an alert between the look at the link's interrupts and the discard.
CKeltHw::StatusWork CKeltHw::TakeStatusWork(KELT_INTR_WORKER_ITEM_CONTEXT& context,
                                            KELT_PERIPHERAL_STATUS_RECORD* record)
{
    const ScopedLock lock(m_RingLock);
    m_AlertsInService = 0;

    // The power-up looks at the bus itself.
    if (!m_InterruptsEnabled) {
        m_StatusRecordsDropped = false;
        m_BusLookOwed = false;
        m_InterruptsOwed = false;
        if (!context.IsEmpty()) {
            context.DiscardAll();
            KELT_WARN("[SW%d]Interrupt is disabled.Discarding all pending interrupts in the queue", m_LinkId);
        }
    }
    if (!context.IsEmpty()) {
        *record = context.TakeOldest();
        m_AlertsInService = record->Alerts();
        return StatusWork::Serve;
    }
    if (std::exchange(m_InterruptsOwed, false)) {
        return StatusWork::ServeInterrupts;
    }
    if (std::exchange(m_StatusRecordsDropped, false)) {
        m_BusLookOwed = false;
        return StatusWork::LookAtBusAfterDrop;
    }
    if (std::exchange(m_BusLookOwed, false)) {
        return StatusWork::LookAtBus;
    }
    m_IntrWorkItemQueued = false;
    return StatusWork::Finish;
}

// What the dropped records carried, or an unanswered PING was sent for, is still on the bus, and nothing
// would raise it again.
void CKeltHw::LookAtBusAgain(bool afterDrop)
{
    if (AwaitUseOfBus()) {
        if (afterDrop) {
            KELT_WARN("[SW%d]Intr buffers were exhausted.Checking with PING command", m_LinkId);
        }
        LookAtBus();
    }
}

void CKeltHw::ServeStatusRecord(KELT_INTR_WORKER_ITEM_CONTEXT& context, const KELT_PERIPHERAL_STATUS_RECORD& record)
{
    for (uint8_t device = kDeviceNumbers; device-- > 0;) {
        if (!AwaitUseOfBus()) {
            KELT_WARN("[SW%d]Interrupt is disabled.Skipping processing of remaining interrupts in the queue", m_LinkId);
            return;
        }
        const KELT_PERIPHERAL_STATUS_RECORD::Entry& entry = record.Device[device];
        if (!entry.Changed) {
            continue;
        }

        KELT_DEBUG("[SW%d][Dev%02d]EvtPeripheralInterruptWorkItem,DeviceStat:0x%02X", m_LinkId, device, entry.Status);
        if (entry.Status == PeripheralState_NotAttached) {
            ServeDetach(device);
        } else if (entry.Status == PeripheralState_Attached) {
            ServeAttach(device);
        } else {
            ServeAlert(context, device);
            const ScopedLock lock(m_RingLock);
            m_AlertsInService &= ~Bit(device);
        }
    }
}

// To be asked whenever the controller lock was let go. False when the link has gone down.
bool CKeltHw::AwaitUseOfBus()
{
    // A power-up lets go of the lock to notify one link's class drivers while another link's bank
    // switch is still deferred. A response that nobody has come for by the limit is given up.
    PollUntil(
        kDeferredBankSwitchWait, [this] { return !m_BankSwitchDeferred || !m_InterruptsEnabled; },
        [this] {
            const ScopedUnlock unlock(m_pKeltDevCtx->ControllerLock);
            Kelt_DelayMicroseconds(kDeferredBankSwitchPollUs);
        });
    m_BankSwitchDeferred = false;
    return m_InterruptsEnabled;
}

void CKeltHw::ServeDetach(uint8_t device) const
{
    if (Child(device) != nullptr) {
        KELT_INFO("[SW%d][Dev%02d]Device become Inactive", m_LinkId, device);
    } else {
        KELT_ERROR("[SW%d][Dev%02d]is NOT Found/Active", m_LinkId, device);
    }
}

void CKeltHw::ServeAttach(uint8_t device)
{
    if (device == kUnnumberedDevice) {
        KELT_WARN("[SW%d]Reported new device.Start enumerating!!", m_LinkId);
        Kelt_HwDoEnumeration(/*dynamic=*/true);
    } else if (Child(device) != nullptr) {
        Kelt_PeripheralInitialize(device);
        Kelt_PeripheralRestoreActiveDPConfiguration(device);
        Kelt_NotifyPeripheralPdo(device, kNotifyAttached);
        KELT_INFO("[SW%d][Dev%02d]device is become Active", m_LinkId, device);
    } else {
        KELT_ERROR("[SW%d][Dev%02d]No device context is found", m_LinkId, device);
    }
}

// An alert that lasts raises no further interrupt, so it goes back into the ring until it is gone.
void CKeltHw::ServeAlert(KELT_INTR_WORKER_ITEM_CONTEXT& context, uint8_t device)
{
    KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    if (child == nullptr) {
        return;
    }
    if (child->InterruptCallback == nullptr) {
        KELT_ERROR("[SW%d][Dev%02d]Device Interrupt Handler is NULL!!", m_LinkId, device);
        return;
    }
    if (child->PeripheralState == PeripheralState_NotAttached) {
        KELT_ERROR("[SW%d][Dev%02d]Device is NOT Active", m_LinkId, device);
        return;
    }

    Kelt_CheckAndDelegateDeviceInterrupt(device);

    // A link that went down during the call may have no clock for a PING. Its resume sends one.
    if (!AwaitUseOfBus()) {
        KELT_WARN("[SW%d][Dev%02d]Controller Interrupt is disabled (Status=%d)", m_LinkId, device, m_InterruptsEnabled);
        return;
    }
    AwaitAlertEndSeen(device);

    // Queued in the look that found it, the alert overtakes no change that the service reads meanwhile.
    const StatusLook look(*this);
    if (Kelt_SendPingAndCheckForPeripheralStatus(device, PingMode_IsAlertGone)) {
        KELT_PERIPHERAL_STATUS_RECORD again{};
        again.Mark(device, PeripheralState_Alert);
        if (!context.Append(again)) {
            // Carried by no record, the alert must not look as though one were on its way, or the look
            // at the bus after the drop would pass it by.
            KELT_PERIPHERAL_STATE alert = PeripheralState_Alert;
            child->PeripheralState.compare_exchange_strong(alert, PeripheralState_Attached);
            m_StatusRecordsDropped = m_RingNews.Dropped = true;
        }
    }
}

// The manager tells of an alert only as a change in what it keeps of its own PINGs, and an alert that is raised
// again before they have seen the last one go is no change there, whatever a PING of the driver's showed meanwhile.
// So the PING that ends an alert is sent once the manager has seen it go, and one that is back by then is the
// PING's to find; one that lasts, or comes back before the manager could see it go, is found by it too.
void CKeltHw::AwaitAlertEndSeen(uint8_t device) const
{
    const uint64_t frameUs = std::max(FrameMicroseconds(), uint64_t{1});
    const PollTime wait{.LimitUs = kAlertEndSeenFrames * frameUs, .DelayUs = static_cast<uint32_t>(frameUs)};
    PollUntil(wait, [&] { return PingStatusOf(ReadKeptPingStatus(), device) != PeripheralState_Alert; });
}

KELT_PERIPHERAL_INTERRUPTS CKeltHw::ReadPeripheralInterrupts(uint8_t device)
{
    KELT_PERIPHERAL_INTERRUPTS interrupts{.Size = sizeof(interrupts)};

    uint32_t shift = 0;
    for (const uint16_t address : {SCP_IntStat1, SCP_IntStat2, SCP_IntStat3}) {
        const uint8_t bits = ReadOrZero(device, address);
        interrupts.ScpInterrupts |= uint32_t{bits} << shift;
        if ((bits & kScpIntStatCascade) == 0) {
            break;
        }
        shift += 8;
    }

    uint32_t ports = 0;
    for (uint32_t port = 0; port < kDataPorts; ++port) {
        if (HasBit(interrupts.ScpInterrupts, kPendingBitOfPort[port])) {
            interrupts.DpInterrupts[port] = ReadOrZero(device, OfPort(DPn_IntStat, port));
            ++ports;
            KELT_DEBUG("[SW%d][Dev%02d]CheckAndDelegateDeviceInterrupt::DPInterrupt[0x%02X]=0x%02X", m_LinkId, device,
                       port, interrupts.DpInterrupts[port]);
        }
    }
    KELT_DEBUG("[SW%d][Dev%02d]CheckAndDelegateDeviceInterrupt:: SCPInterrupt=0x%X, DataPortCount:0x%02X", m_LinkId,
               device, interrupts.ScpInterrupts, ports);
    return interrupts;
}

void CKeltHw::Kelt_CheckAndDelegateDeviceInterrupt(uint8_t device)
{
    KELT_TRACE_FUNCTION();

    auto interrupts = MakePool<KELT_PERIPHERAL_INTERRUPTS, kInterruptRecordTag>(ReadPeripheralInterrupts(device));
    if (interrupts == nullptr) {
        Kelt_LogNull("pSdwInterrupts", STATUS_INSUFFICIENT_RESOURCES);
        return;
    }

    KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    if (child == nullptr || child->InterruptCallback == nullptr) {
        KELT_ERROR("[SW%d][Dev%02d]Failed to send interrupt to MFD Driver", m_LinkId, device);
    } else {
        DeliverInterrupts(*child, interrupts.get(), m_InterruptsEnabled);
    }
    interrupts.reset();
    KELT_DEBUG("[SW%d][Dev%02d]Interrupt Passed to MFD Driver", m_LinkId, device);
}

NTSTATUS CKeltHw::Kelt_NotifyPeripheralPdo(uint8_t device, uint32_t type)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    if (child == nullptr) {
        KELT_ERROR("No Child context is found for deviceId %d", device);
        return status;
    }
    if (type != kNotifyAttached) {
        KELT_WARN("NotifyType %d is NOT handled", type);
        return status;
    }
    if ((child->NotificationMask.NotificationTypes & kNotifyAttached) == 0) {
        KELT_WARN("PDO's Notify mask doesn't include for Attach (%d)", child->NotificationMask.NotificationTypes);
        return status;
    }
    if (child->NotificationCallback == nullptr) {
        KELT_WARN("MFD NotificationHandler is NOT registered");
        return status;
    }

    KELT_PERIPHERAL_NOTIFICATION notification{
        .Size = sizeof(notification), .Tag = child->NotificationMask.Tag, .NotificationType = type};
    status = CallClassDriver(*child, child->NotificationCallback, child->NotificationContext, &notification,
                             notification.Size, child);
    if (!NT_SUCCESS(status)) {
        return Kelt_LogFailure("MfdNotificationHandler", status);
    }
    KELT_INFO("[SW%d]MFD is notified for CodecAttached for PeripheralId:%d", m_LinkId, device);
    return status;
}
