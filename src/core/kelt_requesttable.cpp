// Every control code that the controller serves, with its name and its handler.
#include "kelt_requesttable.h"

#include "kelt_handlers.h"
#include "public/kelt_ioctls.h"

namespace {

constexpr const char* kUnnamed = "UNKNOWN IOCTL";

// Callers rely on these codes succeeding.
NTSTATUS DoNothing(KELT_DEVICE_CONTEXT* /*device*/, WDFREQUEST /*request*/, uint32_t* /*information*/)
{
    return STATUS_SUCCESS;
}

NTSTATUS PassOverVendorRequest(KELT_DEVICE_CONTEXT* /*device*/, WDFREQUEST /*request*/, uint32_t* /*information*/)
{
    KELT_WARN("IOCTL_SOUNDWIRE_VENDOR_SPECIFIC is NOT handled currently");
    return STATUS_SUCCESS;
}

#define NAMED(code) code, #code

constexpr KELT_REQUEST_TYPE kRequestTypes[] = {
    {NAMED(IOCTL_SOUNDWIRE_GET_CONTROLLER_VERSION), Kelt_SDCAIoctlControllerVersion},
    {NAMED(IOCTL_SOUNDWIRE_GET_PERIPHERAL_INFORMATION), Kelt_SDCAIoctlPeripheralInformation},
    {NAMED(IOCTL_SOUNDWIRE_SET_DATAPORT_CAPABILITIES), Kelt_SDCAIoctlSetDataPortCapabilities},
    {NAMED(IOCTL_SDCA_WRITE_AUDIO_CONTROLS), Kelt_SDCAIoctlWriteAudioControls},
    {NAMED(IOCTL_SDCA_READ_AUDIO_CONTROLS), Kelt_SDCAIoctlReadAudioControls},
    {NAMED(IOCTL_SOUNDWIRE_WRITE_REGISTERS), Kelt_SDCAIoctlWriteRegisters},
    {NAMED(IOCTL_SOUNDWIRE_READ_REGISTERS), Kelt_SDCAIoctlReadRegisters},
    {NAMED(IOCTL_SOUNDWIRE_WRITE_MEMORY), Kelt_SDCAIoctlWriteMemory},
    {NAMED(IOCTL_SOUNDWIRE_READ_MEMORY), Kelt_SDCAIoctlReadMemory},
    {NAMED(IOCTL_SOUNDWIRE_MASK_NOTIFICATIONS), Kelt_SDCAIoctlMaskNotifications},
    {NAMED(IOCTL_SOUNDWIRE_REGISTER_NOTIFICATION_CALLBACK), Kelt_SDCAIoctlRegisterNotifyCallback},
    {NAMED(IOCTL_SOUNDWIRE_UNREGISTER_NOTIFICATION_CALLBACK), Kelt_SDCAIoctlUnRegisterNotifyCallback},
    {NAMED(IOCTL_SOUNDWIRE_MASK_INTERRUPTS), Kelt_SDCAIoctlMaskInterrupts},
    {NAMED(IOCTL_SOUNDWIRE_REGISTER_INTERRUPT_CALLBACK), Kelt_SDCAIoctlRegisterIntrCallback},
    {NAMED(IOCTL_SOUNDWIRE_UNREGISTER_INTERRUPT_CALLBACK), Kelt_SDCAIoctlUnRegisterIntrCallback},
    {NAMED(IOCTL_SOUNDWIRE_PREPARE_DATAPORT), Kelt_SDCAIoctlPrepareDataPort},
    {NAMED(IOCTL_SOUNDWIRE_DEPREPARE_DATAPORT), Kelt_SDCAIoctlDeprepareDataPort, Senders::Any,
     Kelt_SDCAIoctlGiveUpPreparedDataPort},
    {NAMED(IOCTL_SOUNDWIRE_START_DATAPORT), Kelt_SDCAIoctlStartDataPort},
    {NAMED(IOCTL_SOUNDWIRE_STOP_DATAPORT), Kelt_SDCAIoctlStopDataPort, Senders::Any,
     Kelt_SDCAIoctlGiveUpStartedDataPort},
    {NAMED(IOCTL_SDCA_WRITE_AUDIO_CONTROLS_2), Kelt_SDCAIoctlWriteAudioControls2},
    {NAMED(IOCTL_SOUNDWIRE_WRITE_REGISTERS_2), Kelt_SDCAIoctlWriteRegisters2},
    {NAMED(IOCTL_SOUNDWIRE_WRITE_MEMORY_2), Kelt_SDCAIoctlWriteMemory},
    {NAMED(IOCTL_SOUNDWIRE_START_DATAPORT_2), Kelt_SDCAIoctlStartDataPort2},
    {NAMED(IOCTL_SOUNDWIRE_STOP_DATAPORT_2), Kelt_SDCAIoctlStopDataPort2, Senders::Any,
     Kelt_SDCAIoctlGiveUpStartedDataPort2},
    {NAMED(IOCTL_SOUNDWIRE_PREPARE_TRIGGER), Kelt_SDCAIoctlPrepareTrigger},
    {NAMED(IOCTL_SOUNDWIRE_DEPREPARE_TRIGGER), Kelt_SDCAIoctlDeprepareTrigger},
    {IOCTL_SOUNDWIRE_VENDOR_SPECIFIC, kUnnamed, PassOverVendorRequest},
    {NAMED(IOCTL_SOUNDWIRE_SET_PERIPHERAL_CAPABILITIES), Kelt_SDCAIoctlSetPeripheralCapabilities},
    {NAMED(IOCTL_SOUNDWIRE_SET_DATAPORT_CAPABILITIES_2), Kelt_SDCAIoctlSetDataPortCapabilities2},
    {NAMED(IOCTL_SOUNDWIRE_ACQUIRE_CLOCK_REFERENCE), Kelt_SDCAIoctlAcquireClockReference},
    {NAMED(IOCTL_SOUNDWIRE_RELEASE_CLOCK_REFERENCE), Kelt_SDCAIoctlReleaseClockReference},
    {NAMED(IOCTL_SOUNDWIRE_PREPARE_DATAPORT_2), Kelt_SDCAIoctlPrepareDataPort2},

    {NAMED(IOCTL_AUDIO_AGGREGATOR_CREATE_COMMIT_GROUP), Kelt_AggrIoctlCreateCommitGroup},
    {NAMED(IOCTL_AUDIO_AGGREGATOR_DESTROY_COMMIT_GROUP), Kelt_AggrIoctlDestroyCommitGroup},
    {NAMED(IOCTL_AUDIO_AGGREGATOR_BEGIN_COMMIT_GROUP), Kelt_AggrIoctlBeginCommitGroup},
    {NAMED(IOCTL_AUDIO_AGGREGATOR_END_COMMIT_GROUP), Kelt_AggrIoctlEndCommitGroup},
    {NAMED(IOCTL_AUDIO_AGGREGATOR_ADD_DEVICE_TO_DEVICE_CONNECTION_MAP), Kelt_AggrIoctlAddDeviceToDeviceConnectionMap},
    {NAMED(IOCTL_AUDIO_AGGREGATOR_REMOVE_DEVICE_TO_DEVICE_CONNECTION_MAP),
     Kelt_AggrIoctlRemoveDeviceToDeviceConnectionMap},

    // These carry kernel pointers in both directions.
    {NAMED(IOCTL_QOR_SDW_ALLOCATE_CONTROLLER_DMA_DESCRIPTORS), Kelt_StreamingIoctlAllocateControllerDmaDescriptors,
     Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_DESTROY_CONTROLLER_DMA_DESCRIPTORS), Kelt_StreamingIoctlDestroyControllerDmaDescriptors,
     Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_ALLOC_CONTROLLER_DMA_BUFFER), Kelt_StreamingIoctlAllocControllerDmaBuffer,
     Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_FREE_CONTROLLER_DMA_BUFFER), Kelt_StreamingIoctlFreeControllerDmaBuffer, Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_REGISTER_BUFFER_NOTIFICATION_EVENT), Kelt_StreamingIoctlRegisterBufferNotificationEvent,
     Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_UNREGISTER_BUFFER_NOTIFICATION_EVENT), Kelt_StreamingIoctlUnregisterBufferNotificationEvent,
     Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_ENABLE_CONTROLLER_DMA_DESCRIPTORS), Kelt_StreamingIoctlEnableControllerDmaDescriptors,
     Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_DISABLE_CONTROLLER_DMA_DESCRIPTORS), Kelt_StreamingIoctlDisableControllerDmaDescriptors,
     Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_START_CONTROLLER_DMA), Kelt_StreamingIoctlStartControllerDmas, Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_STOP_CONTROLLER_DMA), Kelt_StreamingIoctlStopControllerDmas, Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_SET_ENDPOINT_STREAMS_CONFIG), Kelt_StreamingIoctlSetEndpointStreamsConfig,
     Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_CLEAR_ENDPOINT_STREAMS_CONFIG), Kelt_StreamingIoctlClearEndpointStreamsConfig,
     Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_ALLOCATE_CONTROLLER_DMA_DESCRIPTOR), Kelt_StreamingIoctlAllocateControllerDmaDescriptor,
     Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_DESTROY_CONTROLLER_DMA_DESCRIPTOR), Kelt_StreamingIoctlDestroyControllerDmaDescriptor,
     Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_CONFIG_CONTROLLER_DMA_DESCRIPTOR), Kelt_StreamingIoctlConfigControllerDmaDescriptor,
     Senders::KernelOnly},
    {NAMED(IOCTL_QOR_SDW_CLEAR_CONTROLLER_DMA_DESCRIPTOR), Kelt_StreamingIoctlClearControllerDmaDescriptor,
     Senders::KernelOnly},

    {NAMED(IOCTL_QOR_SDW_RETRIEVE_IOCTL_VERSION_INFO), Kelt_FileIoctlGetIoctlVersionInfo},
    {kReservedDiagnosticCode, kUnnamed, DoNothing},
    {NAMED(IOCTL_QOR_SDW_RETRIEVE_CONTROLLERS_INFO), Kelt_FileIoctlGetControllersInfo},
    {NAMED(IOCTL_QOR_SDW_RETRIEVE_PERIPHERALS_INFO), Kelt_FileIoctlRetrievePeripheralsInfo},
    {NAMED(IOCTL_QOR_SDW_SEND_PING), DoNothing},
    {NAMED(IOCTL_QOR_SDW_READ_REGISTERS), Kelt_FileIoctlReadRegisters},
    {NAMED(IOCTL_QOR_SDW_WRITE_REGISTERS), Kelt_FileIoctlWriteRegisters},
    {NAMED(IOCTL_QOR_SDW_BULK_READ_REGISTERS), Kelt_FileIoctlBulkReadRegisters},
    {NAMED(IOCTL_QOR_SDW_BULK_WRITE_REGISTERS), Kelt_FileIoctlBulkWriteRegisters},
    {NAMED(IOCTL_QOR_SDW_READ_AUDIOCONTROLS), DoNothing},
    {NAMED(IOCTL_QOR_SDW_WRITE_AUDIOCONTROLS), DoNothing},
};

#undef NAMED

} // namespace

const KELT_REQUEST_TYPE* Kelt_FindRequestType(uint32_t code)
{
    for (const KELT_REQUEST_TYPE& type : kRequestTypes) {
        if (type.Code == code) {
            return &type;
        }
    }
    return nullptr;
}

const char* Kelt_IoctlCodeToString(uint32_t code)
{
    const KELT_REQUEST_TYPE* const type = Kelt_FindRequestType(code);
    return type != nullptr ? type->Name : kUnnamed;
}
