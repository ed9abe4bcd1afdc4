// A link manager's construction and destruction, and what it tells of itself.
#include "kelt_hw.h"
#include "kelt_framemath.h"

namespace {

// The flush waits for a queued or running routine to end before the object goes. A handle that was
// never created is null and is skipped, and clearing it makes a second call harmless.
void EndWorkItem(WDFWORKITEM& workItem)
{
    if (workItem != nullptr) {
        WdfWorkItemFlush(workItem);
        WdfObjectDelete(std::exchange(workItem, nullptr));
    }
}

} // namespace

// A constructor cannot return a status, so the outcome stays in m_ConstructionStatus. The
// destructor runs for a link whose construction failed too, and has to cope with members that were
// never set.
CKeltHw::CKeltHw(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask)
    : m_pKeltDevCtx(device), m_RegisterBase(device->RegisterBase), m_LinkId(linkId), m_LaneMask(laneMask)
{
    KELT_TRACE_FUNCTION(m_ConstructionStatus);
    m_ConstructionStatus = Construct();
}

CKeltHw::~CKeltHw()
{
    KELT_TRACE_FUNCTION();

    // The work items go first, because their routines reach this link through their contexts and
    // may still use its members.
    EndWorkItems();
    m_pBusResourceManager.reset();
    if (OwnsD2dBusResourceManager()) {
        Kelt_FreeD2dBusResourceManager();
    }
}

// The context type is given twice, as the template argument and as contextType, and the two must
// name the same type.
template <typename Context>
NTSTATUS CKeltHw::CreateWorkItem(EVT_WDF_WORKITEM* routine, const WDF_OBJECT_CONTEXT_TYPE_INFO* contextType,
                                 const char* step, const char* contextName, WDFWORKITEM* workItem)
{
    NTSTATUS status = STATUS_SUCCESS;
    const WDF_WORKITEM_CONFIG config{.EvtWorkItemFunc = routine};
    const WDF_OBJECT_ATTRIBUTES attributes{.ParentObject = m_pKeltDevCtx->WdfDevice, .ContextTypeInfo = contextType};
    KELT_TRY(status, step, WdfWorkItemCreate(&config, &attributes, workItem));

    void* const memory = WdfObjectGetTypedContextWorker(*workItem, contextType);
    KELT_REQUIRE(status, memory, contextName, STATUS_UNSUCCESSFUL);
    // The framework hands out raw memory, so the context is constructed in place before its fields
    // are set.
    Context* const context = ::new (memory) Context();
    context->pKeltDevCtx = m_pKeltDevCtx;
    context->pKeltHw = this;
    return status;
}

NTSTATUS CKeltHw::Construct()
{
    NTSTATUS status = STATUS_SUCCESS;

    m_pBusResourceManager = MakePool<CBusResourceManager>();
    KELT_REQUIRE(status, m_pBusResourceManager, "m_pBusResourceManager", STATUS_INSUFFICIENT_RESOURCES);
    // With D2D links present, only the link whose id is AggMasterId gets this manager, and the
    // same link frees it in the destructor.
    if (m_pKeltDevCtx->D2dLinksCount != 0 && m_LinkId == m_pKeltDevCtx->AggMasterId) {
        KELT_REQUIRE(status, Kelt_GetD2dBusResourceManager(), "m_pD2dBusResourceManager",
                     STATUS_INSUFFICIENT_RESOURCES);
    }

    KELT_CHECK(status,
               CreateWorkItem<KELT_INTR_WORKER_ITEM_CONTEXT>(
                   Kelt_EvtPeripheralInterruptWorkItem, WDF_GET_CONTEXT_TYPE_INFO(KELT_INTR_WORKER_ITEM_CONTEXT),
                   "WdfWorkItemCreate", "pIntrWorkItemContext", &m_IntrWorkItem));
    KELT_CHECK(status, CreateWorkItem<KELT_RIRB_WORKER_ITEM_CONTEXT>(
                           Kelt_EvtRirbResponseWorkItem, WDF_GET_CONTEXT_TYPE_INFO(KELT_RIRB_WORKER_ITEM_CONTEXT),
                           "WdfWorkItemCreate#Rirb", "pRirbWorkItemContext", &m_RirbWorkItem));

    // Without configurations the members keep their initial values.
    if (const CSdwLinkConfigs* const configs = LinkInfo().pLinkConfigs.get()) {
        ReadConfiguration(*configs);
    }
    return status;
}

void CKeltHw::ReadConfiguration(const CSdwLinkConfigs& configs)
{
    const uint32_t frameRate = configs.ConfigParamRead(ConfigParam::DefFrameRate);

    m_PowerMode = static_cast<KELT_POWER_MODE>(configs.ConfigParamRead(ConfigParam::PowerMode));
    m_WakeUpEnable = configs.IsSet(ConfigParam::WakeUpEnable);
    m_MaxClockFreq = configs.ConfigParamRead(ConfigParam::MaxClockFreq);
    // A frame rate of 0 counts as not configured.
    m_DefaultFrameRate = frameRate != 0 ? frameRate : kDefaultFrameRate;
    m_FrameRate = m_DefaultFrameRate;
    m_DynamicFrameShape = configs.IsSet(ConfigParam::DynamicFrameShape);
    m_ClockScales = configs.ConfigParamRead(ConfigParam::ClockScales);
    m_ClockStopMode1 = configs.IsSet(ConfigParam::ClockStopMode1);
    // Scales of 0 or 1 leave no second speed to change to.
    m_ClockScalingPossible = m_ClockScales > 1;
}

void CKeltHw::EndWorkItems()
{
    // An alert that nobody clears would keep its work item running for ever.
    m_InterruptsEnabled = false;
    // With interrupts marked as off, TakeStatusWork discards what is queued and finishes, which
    // lets this flush return.
    EndWorkItem(m_IntrWorkItem);
    EndWorkItem(m_RirbWorkItem);
}

bool CKeltHw::OwnsD2dBusResourceManager() const
{
    return m_LinkId == m_pKeltDevCtx->AggMasterId && m_pD2dBusResourceManager != nullptr;
}

// Fills in the link's current values, and refuses a null info before writing anything.
NTSTATUS CKeltHw::Kelt_GetBusInfo(KELT_BUS_INFO* info) const
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (info == nullptr) {
        return status = STATUS_INVALID_PARAMETER;
    }
    *info = {.Rows = m_Rows, .Columns = m_Cols, .ClockFrequency = m_CurrentClockFreq, .Role = m_GSyncRole};
    return status;
}

// The answer is in running, which must not be null. The status is success whether the controller
// runs or not.
NTSTATUS CKeltHw::Kelt_IsControllerRunning(bool* running)
{
    KELT_TRACE_FUNCTION();

    *running = !Kelt_HwIsControllerStopped();
    return STATUS_SUCCESS;
}
