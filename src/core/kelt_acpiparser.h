// What the firmware says of the controller, its links and its peripherals.
#pragma once

#include "kelt_acpidsd.h"
#include "kelt_device.h"

// Stores what it finds in the device context and in the links' configuration objects. A failure does
// not undo what was stored before it.
class CAcpiParser {
public:
    explicit CAcpiParser(KELT_DEVICE_CONTEXT& device) : m_Device(device) {}

    NTSTATUS GetKeltDsdConfiguration();

    // A child that cannot be read is left out, or left without its revision; only the list can fail.
    NTSTATUS ParseKeltChildDevices();

private:
    using Property = KELT_DSD_PROPERTY;
    struct Key;

    NTSTATUS EvaluteDeviceSpecificDataObject(CAcpiArguments dsd);
    NTSTATUS EvaluteLinkDeviceSpecificDataObject(CAcpiArguments dsd, uint32_t link);
    NTSTATUS GetDeviceProperties(const CAcpiArgument& package, DsdKind kind);
    static const Key* GetPackageHandler(const char* name);

    NTSTATUS DsdMethodArgDeviceProperties(const Property& property, const Key& key);
    NTSTATUS DsdMethodArgLinkSubProperties(const Property& property, const Key& key);
    NTSTATUS MethodArgControllerProperties(const Property& property, const Key& key);
    NTSTATUS MethodArgSupportedClockScales(const Property& property, CAcpiArguments scales);
    static NTSTATUS MethodArgClockFrequenciesSupported(const Property& property, CAcpiArguments frequencies);
    void SetLinkParameter(const Property& property, ConfigParam param, uint32_t value);

    KELT_DEVICE_CONTEXT& m_Device;
    uint32_t m_ManagerList = 0;
    uint32_t m_SwInterfaceRevision = 1;
    uint32_t m_LinksBeingWalked = 0;
};
