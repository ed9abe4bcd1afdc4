// The events of kelt.man that the driver writes. Each is dropped unless a consumer wants it.
#pragma once

#include "platform/kernel.h"

void EventRegisterKelt();
void EventUnregisterKelt();

// Whether a consumer wants the debug channel's events, and the system channel's.
bool EventEnabledDebugChannel();
bool EventEnabledSystemChannel();

void EventWriteFunctionEntry(uint32_t level, const char* function);
void EventWriteFunctionExit(uint32_t level, const char* function, NTSTATUS status);
void EventWriteFunctionMessage(uint32_t level, const char* message);
void EventWriteSystemMessage(const char* message);
