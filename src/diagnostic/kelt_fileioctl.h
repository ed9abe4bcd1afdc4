// What the diagnostic requests share. Any process may send them, so nothing in a record is believed.
#pragma once

#include "kelt_hal.h"
#include "kelt_handlers.h"
#include "public/kelt_diagnostic.h"

inline constexpr const char* kFileInputLabel = "[FileIoctl]WdfRequestRetrieveInputBuffer (with BuffLen=0x%x)";
inline constexpr const char* kFileOutputLabel = "[FileIoctl]WdfRequestRetrieveOutputBuffer (with BuffLen=0x%x)";
