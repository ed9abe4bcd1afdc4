// The control codes that the controller serves.
#pragma once

#include "platform/kernel.h"

inline constexpr uint32_t kSoundWireDeviceType = 0x61;
inline constexpr uint32_t kAggregatorDeviceType = 0x22;
inline constexpr uint32_t kPrivateDeviceType = 0x8061;

// From a class driver, on its peripheral's device. The records are in kelt_class.h and kelt_capabilities.h.
constexpr uint32_t ClassCode(uint32_t function)
{
    return CTL_CODE(kSoundWireDeviceType, function, METHOD_NEITHER, FILE_ANY_ACCESS);
}

inline constexpr uint32_t IOCTL_SOUNDWIRE_GET_CONTROLLER_VERSION = ClassCode(0);
inline constexpr uint32_t IOCTL_SOUNDWIRE_GET_PERIPHERAL_INFORMATION = ClassCode(1);
inline constexpr uint32_t IOCTL_SOUNDWIRE_SET_DATAPORT_CAPABILITIES = ClassCode(2);
inline constexpr uint32_t IOCTL_SDCA_WRITE_AUDIO_CONTROLS = ClassCode(3);
inline constexpr uint32_t IOCTL_SDCA_READ_AUDIO_CONTROLS = ClassCode(4);
inline constexpr uint32_t IOCTL_SOUNDWIRE_WRITE_REGISTERS = ClassCode(5);
inline constexpr uint32_t IOCTL_SOUNDWIRE_READ_REGISTERS = ClassCode(6);
inline constexpr uint32_t IOCTL_SOUNDWIRE_WRITE_MEMORY = ClassCode(7);
inline constexpr uint32_t IOCTL_SOUNDWIRE_READ_MEMORY = ClassCode(8);
inline constexpr uint32_t IOCTL_SOUNDWIRE_MASK_NOTIFICATIONS = ClassCode(9);
inline constexpr uint32_t IOCTL_SOUNDWIRE_REGISTER_NOTIFICATION_CALLBACK = ClassCode(10);
inline constexpr uint32_t IOCTL_SOUNDWIRE_UNREGISTER_NOTIFICATION_CALLBACK = ClassCode(11);
inline constexpr uint32_t IOCTL_SOUNDWIRE_MASK_INTERRUPTS = ClassCode(12);
inline constexpr uint32_t IOCTL_SOUNDWIRE_REGISTER_INTERRUPT_CALLBACK = ClassCode(13);
inline constexpr uint32_t IOCTL_SOUNDWIRE_UNREGISTER_INTERRUPT_CALLBACK = ClassCode(14);
inline constexpr uint32_t IOCTL_SOUNDWIRE_PREPARE_DATAPORT = ClassCode(15);
inline constexpr uint32_t IOCTL_SOUNDWIRE_DEPREPARE_DATAPORT = ClassCode(16);
inline constexpr uint32_t IOCTL_SOUNDWIRE_START_DATAPORT = ClassCode(17);
inline constexpr uint32_t IOCTL_SOUNDWIRE_STOP_DATAPORT = ClassCode(18);
inline constexpr uint32_t IOCTL_SDCA_WRITE_AUDIO_CONTROLS_2 = ClassCode(19);
inline constexpr uint32_t IOCTL_SOUNDWIRE_WRITE_REGISTERS_2 = ClassCode(20);
inline constexpr uint32_t IOCTL_SOUNDWIRE_WRITE_MEMORY_2 = ClassCode(21);
inline constexpr uint32_t IOCTL_SOUNDWIRE_START_DATAPORT_2 = ClassCode(22);
inline constexpr uint32_t IOCTL_SOUNDWIRE_STOP_DATAPORT_2 = ClassCode(23);
inline constexpr uint32_t IOCTL_SOUNDWIRE_PREPARE_TRIGGER = ClassCode(24);
inline constexpr uint32_t IOCTL_SOUNDWIRE_DEPREPARE_TRIGGER = ClassCode(25);
inline constexpr uint32_t IOCTL_SOUNDWIRE_VENDOR_SPECIFIC = ClassCode(26);
inline constexpr uint32_t IOCTL_SOUNDWIRE_SET_PERIPHERAL_CAPABILITIES = ClassCode(27);
inline constexpr uint32_t IOCTL_SOUNDWIRE_SET_DATAPORT_CAPABILITIES_2 = ClassCode(28);
inline constexpr uint32_t IOCTL_SOUNDWIRE_ACQUIRE_CLOCK_REFERENCE = ClassCode(29);
inline constexpr uint32_t IOCTL_SOUNDWIRE_RELEASE_CLOCK_REFERENCE = ClassCode(30);
inline constexpr uint32_t IOCTL_SOUNDWIRE_PREPARE_DATAPORT_2 = ClassCode(31);

// From the aggregator's class driver, on its device. The records are in kelt_aggregation.h.
constexpr uint32_t AggregationCode(uint32_t function)
{
    return CTL_CODE(kAggregatorDeviceType, function, METHOD_NEITHER, FILE_ANY_ACCESS);
}

inline constexpr uint32_t IOCTL_AUDIO_AGGREGATOR_CREATE_COMMIT_GROUP = AggregationCode(0x101);
inline constexpr uint32_t IOCTL_AUDIO_AGGREGATOR_DESTROY_COMMIT_GROUP = AggregationCode(0x102);
inline constexpr uint32_t IOCTL_AUDIO_AGGREGATOR_BEGIN_COMMIT_GROUP = AggregationCode(0x103);
inline constexpr uint32_t IOCTL_AUDIO_AGGREGATOR_END_COMMIT_GROUP = AggregationCode(0x104);
inline constexpr uint32_t IOCTL_AUDIO_AGGREGATOR_ADD_DEVICE_TO_DEVICE_CONNECTION_MAP = AggregationCode(0x105);
inline constexpr uint32_t IOCTL_AUDIO_AGGREGATOR_REMOVE_DEVICE_TO_DEVICE_CONNECTION_MAP = AggregationCode(0x106);

// From anyone, on the controller's device: the version of the requests that follow.
constexpr uint32_t PrivateCode(uint32_t function)
{
    return CTL_CODE(kPrivateDeviceType, function, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
}

inline constexpr uint32_t IOCTL_QOR_SDW_RETRIEVE_IOCTL_VERSION_INFO = PrivateCode(0x800);

// From the streaming driver, in kernel mode. The records are in kelt_streaming.h.
inline constexpr uint32_t IOCTL_QOR_SDW_ALLOCATE_CONTROLLER_DMA_DESCRIPTORS = PrivateCode(0x801);
inline constexpr uint32_t IOCTL_QOR_SDW_DESTROY_CONTROLLER_DMA_DESCRIPTORS = PrivateCode(0x802);
inline constexpr uint32_t IOCTL_QOR_SDW_ALLOC_CONTROLLER_DMA_BUFFER = PrivateCode(0x803);
inline constexpr uint32_t IOCTL_QOR_SDW_FREE_CONTROLLER_DMA_BUFFER = PrivateCode(0x804);
inline constexpr uint32_t IOCTL_QOR_SDW_REGISTER_BUFFER_NOTIFICATION_EVENT = PrivateCode(0x805);
inline constexpr uint32_t IOCTL_QOR_SDW_UNREGISTER_BUFFER_NOTIFICATION_EVENT = PrivateCode(0x806);
inline constexpr uint32_t IOCTL_QOR_SDW_ENABLE_CONTROLLER_DMA_DESCRIPTORS = PrivateCode(0x807);
inline constexpr uint32_t IOCTL_QOR_SDW_DISABLE_CONTROLLER_DMA_DESCRIPTORS = PrivateCode(0x808);
inline constexpr uint32_t IOCTL_QOR_SDW_START_CONTROLLER_DMA = PrivateCode(0x809);
inline constexpr uint32_t IOCTL_QOR_SDW_STOP_CONTROLLER_DMA = PrivateCode(0x80A);

// The streaming driver's older requests. The records are in kelt_legacystreaming.h.
constexpr uint32_t LegacyStreamingCode(uint32_t function)
{
    return CTL_CODE(kSoundWireDeviceType, function, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
}

inline constexpr uint32_t IOCTL_QOR_SDW_SET_ENDPOINT_STREAMS_CONFIG = LegacyStreamingCode(0x57);
inline constexpr uint32_t IOCTL_QOR_SDW_CLEAR_ENDPOINT_STREAMS_CONFIG = LegacyStreamingCode(0x58);
inline constexpr uint32_t IOCTL_QOR_SDW_ALLOCATE_CONTROLLER_DMA_DESCRIPTOR = LegacyStreamingCode(0x59);
inline constexpr uint32_t IOCTL_QOR_SDW_DESTROY_CONTROLLER_DMA_DESCRIPTOR = LegacyStreamingCode(0x5A);
inline constexpr uint32_t IOCTL_QOR_SDW_CONFIG_CONTROLLER_DMA_DESCRIPTOR = LegacyStreamingCode(0x5B);
inline constexpr uint32_t IOCTL_QOR_SDW_CLEAR_CONTROLLER_DMA_DESCRIPTOR = LegacyStreamingCode(0x5C);

// From a diagnostic tool, on a file handle. The records are in kelt_diagnostic.h.
inline constexpr uint32_t kReservedDiagnosticCode = PrivateCode(0xF01);
inline constexpr uint32_t IOCTL_QOR_SDW_RETRIEVE_CONTROLLERS_INFO = PrivateCode(0xF02);
inline constexpr uint32_t IOCTL_QOR_SDW_RETRIEVE_PERIPHERALS_INFO = PrivateCode(0xF03);
inline constexpr uint32_t IOCTL_QOR_SDW_SEND_PING = PrivateCode(0xF04);
inline constexpr uint32_t IOCTL_QOR_SDW_READ_REGISTERS = PrivateCode(0xF05);
inline constexpr uint32_t IOCTL_QOR_SDW_WRITE_REGISTERS = PrivateCode(0xF06);
inline constexpr uint32_t IOCTL_QOR_SDW_BULK_READ_REGISTERS = PrivateCode(0xF07);
inline constexpr uint32_t IOCTL_QOR_SDW_BULK_WRITE_REGISTERS = PrivateCode(0xF08);
inline constexpr uint32_t IOCTL_QOR_SDW_READ_AUDIOCONTROLS = PrivateCode(0xF09);
inline constexpr uint32_t IOCTL_QOR_SDW_WRITE_AUDIOCONTROLS = PrivateCode(0xF0A);
